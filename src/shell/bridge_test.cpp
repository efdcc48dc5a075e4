/*
 * Exercises the page bridge as plain text in and text out, without a window. Calls are parsed from
 * JSON literals, replies and event scripts are compared character by character, and the origin
 * check is given look-alike addresses. Exact comparison matters because the page parses or runs
 * these strings as they stand.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "command/command.hpp"

namespace dovevid::shell {
namespace {

TEST(Bridge, ReadsACall) {
  auto call = read_page_call(R"({"cmd":"app_startup_status","args":{"a":1}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "app_startup_status");
  EXPECT_EQ(call->args, Json::parse(R"({"a":1})"));
  // A missing `args` and a null one both leave the default empty object in place.
  for (const char* no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto bare = read_page_call(no_args);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, Json::object());
  }
  // Arguments of another type are the gate's and the dispatcher's to answer.
  auto listed = read_page_call(R"({"cmd":"x","args":[1]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->args, Json::parse("[1]"));
}

TEST(Bridge, RefusesWhatIsNotACall) {
  // Each malformed message gets the same answer as a command with an empty name, whether the JSON
  // or the shape is wrong.
  const std::string not_found = app::command_not_found_message("");
  struct Case {
    const char* message;
    std::string expected;
  };
  const Case cases[] = {
      {R"("cmd")", not_found},
      {R"([1])", not_found},
      {R"({"args":{}})", not_found},
      {R"({"cmd":7})", not_found},
      {R"({"cmd":"x","cmd":"y"})", not_found},  // duplicate member
      {R"({"cmd":"x"} trailing)", not_found},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.message);
    ASSERT_FALSE(call) << c.message;
    EXPECT_EQ(call.error(), c.expected) << c.message;
  }
}

TEST(Bridge, WritesReplies) {
  EXPECT_EQ(page_reply_json(true, Json::parse(R"({"ready":true})")), R"({"ok":true,"value":{"ready":true}})");
  EXPECT_EQ(page_reply_json(true, Json()), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_reply_json(false, Json("命令 x 不存在")), R"({"ok":false,"error":"命令 x 不存在"})");
  // An error that is not a string is written as JSON text inside a string, hence the escaped
  // quotes.
  EXPECT_EQ(page_reply_json(false, Json::parse(R"({"a":1})")), R"({"ok":false,"error":"{\"a\":1}"})");
  // A value that cannot be written is a not-ok answer, never a throw.
  Json bad = std::string("\xff\xfe");
  // Parsing the reply also proves that the refusal is itself valid JSON, although the value was
  // not valid UTF-8.
  Json reply = Json::parse(page_reply_json(true, bad));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
}

TEST(Bridge, EventScriptKeepsTextInsideLiterals) {
  // The name tries to close the string and the call. Its quote comes out as \" in the script, so
  // the rest stays inside the literal.
  auto script = page_event_script("x\");alert(1);//", Json::parse(R"({"t":"</script><b>'"})"));
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "(function(){var f=window.__dovevidEmit;if(typeof f==='function')f(\"x\\\");alert(1);//\","
            "{\"t\":\"</script><b>'\"});})();");
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the payload cannot be encoded and no
  // script is returned.
  EXPECT_FALSE(page_event_script("e", Json(std::string("\xc3"))));
}

TEST(Bridge, OwnOrigin) {
  EXPECT_TRUE(is_own_page_uri("dovevid://app/app-11.0.28.html"));
  EXPECT_TRUE(is_own_page_uri("dovevid://app/"));
  for (const char* other : {"dovevid://app", "dovevid://app.evil/", "dovevid://apps/x", "dovevid://app@evil/",
                            "http://app/", "about:blank", "", "file:///index.html", "dovevid://other/x"})
    EXPECT_FALSE(is_own_page_uri(other)) << other;
}

}  // namespace
}  // namespace dovevid::shell
