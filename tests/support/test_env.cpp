/*
 * Gives a test its own directory tree and points the process environment into it for the lifetime
 * of a TempHome. The constructor saves the listed variables before changing them; the destructor
 * restores them, then deletes the tree. The environment belongs to the whole process, so nested
 * TempHomes must end in reverse order of creation.
 */
#include "support/test_env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace dovevid::testing {
namespace {
// A variable the constructor sets or unsets must be listed here, or its change would outlive the
// TempHome.
const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                            "TMPDIR", "DOVEVID_DATA_DIR"};
}

TempHome::TempHome() {
  const char* base = getenv("DOVEVID_TEST_TMP");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dovevid-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_ = std::filesystem::path(buf.data());
  for (const char* name : kVariables) {
    const char* v = getenv(name);
    // nullopt marks a variable that was unset, which the destructor must unset again rather than
    // set to empty.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "config");
  std::filesystem::create_directories(root_ / "cache");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::create_directories(root_ / "tmp");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  unsetenv("DOVEVID_DATA_DIR");
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the symlink test a folder outside the tree could have
    // its mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Root normally bypasses permission bits, so a read-only folder does not make its writes fail.
bool running_as_root() { return geteuid() == 0; }

}  // namespace dovevid::testing
