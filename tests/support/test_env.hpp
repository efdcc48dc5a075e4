#pragma once
// Every test runs in a fresh temporary home: HOME, the XDG folders and TMPDIR point into it, so no test can
// touch the real ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovevid::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test fixture with its own TempHome.
class IsolatedTest : public ::testing::Test {
 protected:
  TempHome home_;
  const std::filesystem::path& root() const { return home_.root(); }
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
bool running_as_root();

}  // namespace dovevid::testing
