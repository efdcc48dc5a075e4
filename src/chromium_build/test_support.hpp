/*
 * ScopedEnv reads a variable in its constructor and puts it back in its destructor, so overrides
 * of one name must nest, while write_script creates the runnable files that tests put on PATH or
 * start directly.
 */
#pragma once
// Helpers shared by the pipeline's tests: environment overrides that are undone, executable scripts, and the
// mingw-built PE files.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/test_env.hpp"

namespace dovevid::chromium_build::test {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer getenv returned; an empty
    // old_ means the variable was unset, and the destructor then unsets it again.
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  dovevid::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

inline std::optional<fs::path> pe_fixture(const std::string& name) {
#ifdef DOVEVID_PE_FIXTURES
  fs::path p = fs::path(DOVEVID_PE_FIXTURES) / name;
  if (fs::exists(p)) return p;
#endif
  (void)name;
  // Reached without the macro as well as for a missing file.
  return std::nullopt;
}

}  // namespace dovevid::chromium_build::test
