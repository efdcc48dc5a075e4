#pragma once
// What the fuzz targets share: a crash on a broken invariant (libFuzzer keeps the input), and a scratch
// folder for the readers that take a path, so that the real bounded reader runs on every input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovevid::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
#define FUZZ_REQUIRE(condition) \
  do {                          \
    if (!(condition)) ::dovevid::fuzz::broken(#condition); \
  } while (0)

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A folder of this process below TMPDIR, made on first use and left for the run's end.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dovevid-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) broken("scratch folder");
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Replaces `name` in the scratch folder with exactly `bytes`.
inline std::filesystem::path put_scratch_file(std::string_view name, std::string_view bytes) {
  std::filesystem::path path = scratch_folder() / std::string(name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) broken("scratch file");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) broken("scratch write");
  std::fclose(file);
  return path;
}

}  // namespace dovevid::fuzz
