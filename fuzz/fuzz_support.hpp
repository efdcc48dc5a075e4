#pragma once
// What the fuzz targets share: a crash on a broken invariant (libFuzzer keeps the input), the first byte as
// the pick of a reader, the round trip of a codec, a scratch folder (and a private home) for the readers that
// take a path, so that the real bounded reader runs on every input, and a connect that outlasts signals.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The input of a target with several readers: the first byte picks the reader, the rest is its input.
struct SelectedInput {
  std::uint8_t selector = 0;
  std::string_view text;
};
inline std::optional<SelectedInput> selected_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  return SelectedInput{data[0], input_text(data + 1, size - 1)};
}

// A record a reader accepted, written, read back and written again: the second writing is the first's bytes.
template <class Record, class Parse, class Write>
void check_round_trip(const Record& record, Parse parse, Write write) {
  auto written = write(record);
  if (!written) return;
  auto again = parse(*written);
  FUZZ_REQUIRE(again.has_value());
  auto rewritten = write(*again);
  FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *written);
}

// connect(2) that outlasts libFuzzer's timer signal: an interrupted connect goes on in the background.
inline bool connect_through_signals(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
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

// A folder of its own below the scratch folder, for the readers that take a folder and a known file name.
inline std::filesystem::path scratch_subfolder(std::string_view name) {
  std::filesystem::path folder = scratch_folder() / std::string(name);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) broken("scratch subfolder");
  return folder;
}

// Replaces `folder`/`name` below the scratch folder with exactly `bytes`; returns the folder.
inline std::filesystem::path put_scratch_file_in(std::string_view folder, std::string_view name, std::string_view bytes) {
  std::filesystem::path path = scratch_subfolder(folder);
  std::filesystem::path written = put_scratch_file(std::string(folder) + ".new", bytes);
  std::error_code error;
  std::filesystem::rename(written, path / std::string(name), error);
  if (error) broken("scratch file in folder");
  return path;
}

// HOME, the XDG folders and TMPDIR below the scratch folder (each 0700), for targets that run code which
// finds its data root, runtime folder or workspace itself.
inline void use_private_home() {
  static const bool done = [] {
    const auto& root = scratch_folder();
    for (const char* name : {"home", "data", "config", "cache", "run", "tmp"}) {
      std::error_code error;
      std::filesystem::create_directories(root / name, error);
      std::filesystem::permissions(root / name, std::filesystem::perms::owner_all, error);
      if (error) broken("private home");
    }
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    unsetenv("DOVEVID_DATA_DIR");
    return true;
  }();
  (void)done;
}

}  // namespace dovevid::fuzz
