#include "devcmd_session.hpp"

#include <future>
#include <mutex>
#include <string>

#include "base/json.hpp"

namespace dovevid::tools {

namespace {

// One output line at a time: events may come from other threads while a call runs.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& value) {
    auto text = dump_json_compact(value);
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << (text ? *text : std::string("{\"ok\":false,\"error\":\"回复无法序列化\"}")) << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

Json refusal(std::string message) {
  Json line = Json::object();
  line["ok"] = false;
  line["error"] = std::move(message);
  return line;
}

}  // namespace

void run_command_session(std::istream& in, std::ostream& out, command::AppContext& app,
                         const SessionDispatch& dispatch, const SessionNotFound& not_found) {
  auto writer = std::make_shared<LineWriter>(out);
  // The writer outlives the session for an event that a thread of the run sends late.
  app.set_emitter([writer](std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    writer->write(line);
  });
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto space = text.find(' ');
    if (space == 0 || space == std::string::npos) {
      writer->write(refusal(std::string(kSessionLineMessage)));
      continue;
    }
    auto args = parse_json_strict(std::string_view(text).substr(space + 1), "参数不是有效的 JSON");
    if (!args || !args->is_object()) {
      writer->write(refusal(args ? std::string("参数必须是一个 JSON 对象") : args.error()));
      continue;
    }
    std::promise<std::pair<bool, Json>> reply;
    auto answered = reply.get_future();
    std::string name = text.substr(0, space);
    command::Call call{name, std::move(*args), [&reply](bool ok, Json payload) {
                         reply.set_value({ok, std::move(payload)});
                       }};
    if (!dispatch(call)) {
      writer->write(refusal(not_found(name)));
      continue;
    }
    // An asynchronous command answers from another thread; the next line waits for it.
    auto [ok, payload] = answered.get();
    Json line = Json::object();
    line["ok"] = ok;
    line[ok ? "value" : "error"] = std::move(payload);
    writer->write(line);
  }
}

}  // namespace dovevid::tools
