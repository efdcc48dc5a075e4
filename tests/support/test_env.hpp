#pragma once
// Every test runs in a fresh temporary home: HOME, the XDG folders and TMPDIR point into it, so no test can
// touch the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Polls `done` until it holds, within a limit generous enough for a machine loaded by other builds: tests wait
// on the condition they need, never on a fixed time.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace dovevid::testing
