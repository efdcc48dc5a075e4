#include "devcmd_session.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json.hpp"

namespace dovevid::tools {
namespace {

// What the stand-in commands keep between calls, as the program's own states do.
struct Kept {
  std::string token;
};

// A false return leaves the call unanswered, and the session then writes the not_found text
// instead.
bool dispatch(command::Call& call, command::AppContext& app) {
  if (call.name == "preview_thing") {
    app.emit("thing-progress", Json{{"step", 1}});
    app.emit("thing-progress", Json{{"step", 2}});
    app.state<Kept>().token = "T-" + call.args.value("name", std::string());
    call.reply(true, Json{{"previewToken", app.state<Kept>().token}});
    return true;
  }
  if (call.name == "commit_thing") {
    // Answered from another thread, with an event from there first: the session waits for the answer.
    std::thread([&app, call]() mutable {
      app.emit("thing-committing", nullptr);
      bool same = call.args.value("previewToken", std::string()) == app.state<Kept>().token;
      // Must stay the thread's last step: the reply releases the session, after which run() may
      // return and destroy app.
      call.reply(same, same ? Json("committed") : Json("预检令牌无效"));
    }).detach();
    return true;
  }
  return false;
}

std::vector<Json> run(const std::string& input) {
  command::AppContext app;
  std::istringstream in(input);
  std::ostringstream out;
  run_command_session(in, out, app, [&app](command::Call& call) { return dispatch(call, app); },
                      [](std::string_view name) { return "unknown " + std::string(name); });
  std::vector<Json> lines;
  std::istringstream read(out.str());
  for (std::string line; std::getline(read, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(DevcmdSession, EachLineOneAnswerItsEventsFirstAndStateKeptBetweenLines) {
  auto lines = run("preview_thing {\"name\":\"a\"}\n"
                   "commit_thing {\"previewToken\":\"T-a\"}\n"
                   "commit_thing {\"previewToken\":\"T-b\"}\r\n");
  // Three input lines give seven output lines: two events and an answer for the preview, then one
  // event and an answer for each commit. T-b fails against the kept T-a, and the session strips
  // the carriage return that ends its line.
  std::vector<Json> want = {
      Json::parse(R"({"event":"thing-progress","payload":{"step":1}})"),
      Json::parse(R"({"event":"thing-progress","payload":{"step":2}})"),
      Json::parse(R"({"ok":true,"value":{"previewToken":"T-a"}})"),
      Json::parse(R"({"event":"thing-committing","payload":null})"),
      Json::parse(R"({"ok":true,"value":"committed"})"),
      Json::parse(R"({"event":"thing-committing","payload":null})"),
      Json::parse(R"({"ok":false,"error":"预检令牌无效"})"),
  };
  EXPECT_EQ(lines, want);
}

TEST(DevcmdSession, ALineThatIsNotACallIsAnsweredAndTheSessionGoesOn) {
  struct Row {
    std::string line;
    std::string error;
  } rows[] = {
      {"", std::string(kSessionLineMessage)},
      {"preview_thing", std::string(kSessionLineMessage)},
      {" preview_thing {}", std::string(kSessionLineMessage)},
      {"preview_thing {\"name\":", "参数不是有效的 JSON"},
      {"preview_thing [1]", "参数必须是一个 JSON 对象"},
      {"preview_thing {\"a\":1,\"a\":2}", "参数不是有效的 JSON"},
      {"no_such_command {}", "unknown no_such_command"},
  };
  for (const Row& row : rows) {
    // The valid second line shows that the session survived the first: one refusal, two progress
    // events and the answer at index 3 make four lines.
    auto lines = run(row.line + "\npreview_thing {\"name\":\"x\"}\n");
    ASSERT_EQ(lines.size(), 4u) << row.line;
    EXPECT_EQ(lines[0], (Json{{"ok", false}, {"error", row.error}})) << row.line;
    EXPECT_EQ(lines[3], Json::parse(R"({"ok":true,"value":{"previewToken":"T-x"}})")) << row.line;
  }
  // Empty input holds no line to answer, unlike the empty line in the first row.
  EXPECT_TRUE(run("").empty());
}

}  // namespace
}  // namespace dovevid::tools
