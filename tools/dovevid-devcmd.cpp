// dovevid-devcmd NAME 'JSON': runs one named command through the program's real dispatcher and prints the
// reply. A tool for tests and checks; it is not installed with the program.
#include <cstdio>
#include <future>
#include <string>

#include "app/dispatcher.hpp"
#include "base/json.hpp"
#include "storage/data_root.hpp"

using namespace dovevid;

namespace {

void print_line(const Json& value) {
  auto text = dump_json_compact(value);
  std::string line = (text ? *text : std::string("\"回复无法序列化\"")) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "用法：dovevid-devcmd 命令名 ['参数 JSON 对象']\n");
    return 2;
  }
  std::string name = argv[1];
  Json args = Json::object();
  if (argc == 3) {
    auto parsed = parse_json_strict(argv[2], "参数不是有效的 JSON");
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "参数必须是一个 JSON 对象\n");
      return 2;
    }
    args = std::move(*parsed);
  }
  // The data root comes from the environment exactly as the program resolves it.
  if (auto root = storage::resolve_app_data_dir(); !root) {
    print_line(Json(root.error()));
    return 1;
  }
  command::AppContext app;
  std::promise<std::pair<bool, Json>> reply;
  auto answered = reply.get_future();
  command::Call call{name, std::move(args), [&reply](bool ok, Json payload) {
                       reply.set_value({ok, std::move(payload)});
                     }};
  if (!app::dispatch_command(call, app)) {
    print_line(Json(app::command_not_found_message(name)));
    return 2;
  }
  auto [ok, payload] = answered.get();
  print_line(payload);
  return ok ? 0 : 1;
}
