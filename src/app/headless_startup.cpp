#include "app/headless_startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "app/instance_guard.hpp"
#include "app/shared_states.hpp"
#include "app/startup_sequence.hpp"
#include "app/startup_state.hpp"
#include "storage/data_root.hpp"

namespace dovevid::app {
namespace {

// SIGTERM and SIGINT end a tool the way the window's exit does: commands not yet started are refused, one
// under way still answers, then the run ends through finish_headless_run. The handler only writes a byte;
// a watcher thread does the rest.
struct EndRequestWatcher {
  int pipe_fds[2] = {-1, -1};
  std::thread thread;
};
EndRequestWatcher g_watcher;

constexpr char kEndRequested = 'e';
constexpr char kWatcherStop = 's';

void on_end_signal(int) {
  int saved = errno;
  char byte = kEndRequested;
  [[maybe_unused]] ssize_t n = ::write(g_watcher.pipe_fds[1], &byte, 1);
  errno = saved;
}

void start_end_request_watcher(command::AppContext& app) {
  if (g_watcher.thread.joinable() || ::pipe2(g_watcher.pipe_fds, O_CLOEXEC) != 0) return;
  try {
    g_watcher.thread = std::thread([&app, fd = g_watcher.pipe_fds[0]] {
      for (;;) {
        char byte = 0;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kWatcherStop) return;
        app.command_threads().close();
      }
    });
  } catch (...) {
    ::close(g_watcher.pipe_fds[0]);
    ::close(g_watcher.pipe_fds[1]);
    g_watcher.pipe_fds[0] = g_watcher.pipe_fds[1] = -1;
    return;
  }
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void stop_end_request_watcher() {
  if (!g_watcher.thread.joinable()) return;
  // From here a signal ends the tool at once, as it did before the watcher.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  char byte = kWatcherStop;
  while (::write(g_watcher.pipe_fds[1], &byte, 1) < 0 && errno == EINTR) {
  }
  g_watcher.thread.join();
  ::close(g_watcher.pipe_fds[0]);
  ::close(g_watcher.pipe_fds[1]);
  g_watcher.pipe_fds[0] = g_watcher.pipe_fds[1] = -1;
}

}  // namespace

Status run_headless_startup(command::AppContext& app, std::chrono::milliseconds settle_limit) {
  start_end_request_watcher(app);
  auto started = [&]() -> Status {
    auto root = storage::resolve_app_data_dir();
    if (!root) return fail(std::string(kDataRootUnresolvedPrefix) + ": " + root.error());
    // Holding the root's lock keeps the tools from running the recovery beside a window instance.
    auto guard = TRY(acquire_instance_lock(*root));
    app.provide(std::make_shared<InstanceGuard>(std::move(guard)));
    auto state = std::make_shared<StartupState>();
    app.provide(state);
    register_shared_states(app);
    SetupOptions options;
    TRY(setup_app(app, options));
    (void)wait_until_startup_settled(*state, settle_limit);
    return ok();
  }();
  // A start-up that failed ends the tool at once: a signal may end it as it always could.
  if (!started) stop_end_request_watcher();
  return started;
}

int finish_headless_run(command::AppContext& app, int exit_code) {
  // A tool's run ends cleanly whatever its reply said. A signal while the threads are joined only closes again.
  int code = end_run(app, exit_code, true);
  stop_end_request_watcher();
  return code;
}

}  // namespace dovevid::app
