// dovevid-devcmd NAME 'JSON': runs one named command through the program's real dispatcher and prints the
// reply. dovevid-devcmd --session: one start-up, then one command per line of standard input (see
// devcmd_session.hpp). A tool for tests and checks; it is not installed with the program.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/headless_startup.hpp"
#include "app/startup_state.hpp"
#include "base/json.hpp"
#include "cloud_update/release_manifest.hpp"
#include "devcmd_session.hpp"
#include "proxies/proxy_check_task.hpp"
#include "tool_commands.hpp"

using namespace dovevid;

namespace {

void print_line(const Json& value) {
  auto text = dump_json_compact(value);
  std::string line = (text ? *text : std::string("\"回复无法序列化\"")) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The session: every line through the same gate and dispatcher as a single call, on the one handle.
int run_session(command::AppContext& app) {
  tools::run_command_session(
      std::cin, std::cout, app,
      [&app](command::Call& call) {
        return app::gate_command_until_kernel_ready(call, app, app.state<app::StartupState>().ready);
      },
      [](std::string_view name) { return app::command_not_found_message(name); });
  // The end of input ends the run as a single call does: a proxy check task still running finishes first.
  (void)proxies::wait_for_proxy_check_tasks_idle(app, std::chrono::minutes(5));
  return app::finish_headless_run(app, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool session = argc == 2 && std::string_view(argv[1]) == "--session";
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "用法：dovevid-devcmd 命令名 ['参数 JSON 对象'] | dovevid-devcmd --session\n");
    return 2;
  }
  std::string name = argv[1];
  Json args = Json::object();
  if (argc == 3) {
    // Bad arguments are a message (status 1); 2 stays for a name that is not found.
    auto parsed = parse_json_strict(argv[2], "参数不是有效的 JSON");
    if (!parsed || !parsed->is_object()) {
      print_line(Json(std::string(parsed ? "参数必须是一个 JSON 对象" : parsed.error())));
      return 1;
    }
    args = std::move(*parsed);
  }
  // A tool may be pointed at another update-signing key (a test server's); the shipped program never is.
  if (const char* key = std::getenv("DOVEVID_TEST_UPDATE_PUBLIC_KEY")) cloud_update::set_update_public_key_for_tools(key);
  // The same start-up as the window application, without window and tray: the data root as the program
  // resolves it from the environment, the root's instance lock, the setup steps, and the wait for the gate.
  // The handle lives until the process ends: the start-up's detached threads may still use it.
  static command::AppContext& app = *new command::AppContext();
  if (auto started = app::run_headless_startup(app); !started) {
    print_line(session ? Json{{"ok", false}, {"error", started.error()}} : Json(started.error()));
    return 1;
  }
  if (session) return run_session(app);
  std::promise<std::pair<bool, Json>> reply;
  auto answered = reply.get_future();
  command::Call call{name, std::move(args), [&reply](bool ok, Json payload) {
                       reply.set_value({ok, std::move(payload)});
                     }};
  if (!tools::dispatch_tool_command(call, app) &&
      !app::gate_command_until_kernel_ready(call, app, app.state<app::StartupState>().ready)) {
    print_line(Json(app::command_not_found_message(name)));
    return app::finish_headless_run(app, 2);
  }
  auto [ok, payload] = answered.get();
  print_line(payload);
  std::fflush(stdout);
  // A proxy check task started by this call runs to its end in this process (at most five minutes).
  (void)proxies::wait_for_proxy_check_tasks_idle(app, std::chrono::minutes(5));
  return app::finish_headless_run(app, ok ? 0 : 1);
}
