#include "main/window_app.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/headless_startup.hpp"
#include "app/instance_guard.hpp"
#include "app/shared_states.hpp"
#include "app/startup_sequence.hpp"
#include "app/startup_state.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "shutdown_guard/shutdown_guard.hpp"
#include "storage/data_root.hpp"

namespace dovevid::main_app {

static_assert(config::kIpcOrigin == shell::kIpcOrigin, "the policy's connect-src must name the shell's IPC origin");

namespace {

void print_fatal(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The window as the configuration describes it; the main window opens the versioned page in place of the
// configured one.
shell::WindowOptions create_application_context() {
  shell::WindowOptions options;
  options.label = std::string(config::kMainWindowLabel);
  options.title = std::string(config::kMainWindowTitle);
  options.width = config::kMainWindowWidth;
  options.height = config::kMainWindowHeight;
  options.min_width = config::kMainWindowMinWidth;
  options.min_height = config::kMainWindowMinHeight;
  options.center = true;
  options.start_path = std::string(config::kConfiguredPage);
  options.content_security_policy = std::string(config::kContentSecurityPolicy);
  options.tray = true;
  options.tray_tooltip = std::string(config::kTrayTooltip);
  options.close_hides = true;
  return options;
}

struct ContextBuild {
  shell::WindowOptions options;
  bool built = false;
};

void* build_context_thread(void* raw) {
  auto* build = static_cast<ContextBuild*>(raw);
  try {
    build->options = create_application_context();
    build->built = true;
  } catch (...) {
    build->built = false;
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, and the start waits for it.
Result<shell::WindowOptions> build_generated_context() {
  ContextBuild build;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool created = pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) == 0 &&
                 pthread_create(&thread, &attributes, build_context_thread, &build) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!build.built) return fail("the generated application context panicked while it was created");
  // The main window opens the page named with the version.
  if (build.options.label == config::kMainWindowLabel) build.options.start_path = std::string(config::kVersionedPage);
  return std::move(build.options);
}

}  // namespace

int run_app() {
  auto root = storage::resolve_app_data_dir();
  if (!root) {
    print_fatal(std::string(app::kDataRootUnresolvedPrefix) + ": " + root.error());
    return 101;
  }

  auto instance = app::acquire_instance_or_activate(*root);
  if (!instance) {
    shell::show_message_box(app::kStartupErrorCaption, instance.error());
    return 1;
  }
  // Another window was brought forward: nothing of this start remains.
  if (instance->activated) return 0;

  // The application handle and its shared state live until the process ends: the detached wake-up and
  // maintenance threads may still use them while the process exits.
  static command::AppContext& app = *new command::AppContext();
  app.provide(std::make_shared<app::InstanceGuard>(std::move(instance->guard)));
  auto startup = std::make_shared<app::StartupState>();
  app.provide(startup);
  app::register_shared_states(app);

  // A start that ends before the loop frees the root at once and leaves no socket behind.
  auto fatal = [](std::string_view text) {
    print_fatal(text);
    app.state<app::InstanceGuard>().release();
    return 101;
  };
  auto options = build_generated_context();
  if (!options) return fatal(options.error());
  if (auto display = shell::init_gtk(nullptr, nullptr); !display)
    return fatal("failed to build Dovevid: " + display.error());

  shutdown_guard::install_exit_requester(app, [](int code) { shell::request_exit(code); });

  // After a setup error no command is ever served; the loop is on its way out with status 101.
  static std::atomic<bool> setup_failed{false};
  shell::ShellHandlers handlers;
  handlers.on_command = [startup](command::Call& call) {
    if (setup_failed.load(std::memory_order_acquire)) {
      call.reply(false, Json(std::string(app::kGateMessage)));
      return true;
    }
    return app::gate_command_until_kernel_ready(call, app, startup->ready);
  };
  handlers.on_setup = [] {
    // A tray that could not be created is a set-up error like any other.
    if (auto tray = shell::tray_setup_error()) {
      setup_failed.store(true, std::memory_order_release);
      print_fatal(*tray);
      shell::request_exit(101);
      return;
    }
    app::SetupOptions setup;
    // A second start is acknowledged only once the window thread has shown the window; within the time the
    // second start waits for its acknowledgement, else it is told that the window did not respond.
    setup.bring_window_forward = [] { return shell::show_main_window_and_wait(app::kBringForwardLimit); };
    auto done = app::setup_app(app, setup);
    if (!done) {
      setup_failed.store(true, std::memory_order_release);
      print_fatal(done.error());
      shell::request_exit(101);
    }
  };
  handlers.on_tray_exit = [] { shutdown_guard::handle_tray_exit(app, [] { shell::show_main_window(); }); };

  int code = shell::run_window_app(*options, std::move(handlers), app);
  return app::end_run(app, code, code == 0);
}

}  // namespace dovevid::main_app
