#pragma once
// Short-lived helper programs whose output is captured: started without a shell from an absolute path, as
// the leader of their own process group, with standard input empty and every other descriptor closed; the
// whole group is killed when the deadline passes, so that no child that holds a pipe can keep the caller
// waiting.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovevid::platform {

struct CapturedRun {
  std::string stdout_bytes;       // at most `max_bytes`
  bool stdout_complete = false;   // read to its end without error, not more than `max_bytes`
  std::size_t stderr_bytes = 0;   // how many bytes standard error carried (counted up to `max_bytes` + 1)
  bool stderr_complete = false;
  std::optional<int> exit_code;   // exited normally; 1 when the deadline killed it
  bool timed_out = false;         // the deadline passed with the program or a pipe still open
};

struct CaptureOptions {
  std::size_t max_bytes = 4096;
  std::chrono::milliseconds deadline{5000};
};

// Starts a helper program the way every helper is started: `program` (an absolute path) directly, without a
// shell, `arguments` including argv[0], `environment` complete; the leader of its own process group, standard
// input empty, standard output and error the given descriptors (-1: this process's own), every other
// descriptor closed, every signal at its default and none blocked. The child's pid (the caller collects it),
// or the error number of the start.
std::expected<pid_t, int> spawn_helper(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, int stdout_fd = -1,
                                       int stderr_fd = -1);

// `program` must be an absolute path; `arguments` include argv[0]; `environment` is the complete environment
// ("NAME=value"). None when the program cannot be started.
std::optional<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment, const CaptureOptions& options);

// The current environment as "NAME=value" texts, in the order the process holds them.
std::vector<std::string> current_environment();

// The first entry of `path_value` (split at ':') that holds `name` as an executable regular file (links
// followed). Empty and relative entries are skipped: the current folder is never searched.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path_value);

}  // namespace dovevid::platform
