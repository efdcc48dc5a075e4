/*
 * Checks framing and message rules on literal input, then takes a real Chromium through a whole
 * session on the pipe. The table tests need no browser or descriptors. The steps of the browser
 * test depend on their order: the page's target id leads to a session id, the port check needs the
 * browser alive, and the closing step ends it.
 */
#include "browser/devtools_pipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/job.hpp"
#include "support/peer_process.hpp"
#include "support/pipe_chromium.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DevToolsPipeFrames, SplitsAtNulAcrossReadsAndRefusesOversizedMessages) {
  // chunks are fed one by one, frames is what they must add up to, and pending counts the bytes
  // still waiting for their NUL.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
    std::size_t pending;
  };
  using namespace std::string_literals;
  // Literals that hold a NUL need the s suffix, since a conversion from const char* would stop at
  // it. The second case breaks both messages across chunks, and the third shows that two bare NULs
  // make two empty frames.
  const std::vector<Case> cases = {
      {{"{\"a\":1}\0"s}, {"{\"a\":1}"}, 0},
      {{"{\"a\"", ":1}\0{\"b\""s, ":2}\0"s}, {"{\"a\":1}", "{\"b\":2}"}, 0},
      {{"\0\0"s}, {"", ""}, 0},
      {{"abc"}, {}, 3},
  };
  for (const auto& c : cases) {
    FrameSplitter splitter;
    std::vector<std::string> out;
    for (const auto& chunk : c.chunks) ASSERT_TRUE(splitter.feed(chunk, out));
    EXPECT_EQ(out, c.frames);
    EXPECT_EQ(splitter.pending_bytes(), c.pending);
  }
  // The limit holds for a message that arrives in pieces; the stream is then given up for good.
  FrameSplitter small(8);
  std::vector<std::string> out;
  // The explicit length 9 covers eight characters and the NUL; the eight alone just meet the
  // limit.
  ASSERT_TRUE(small.feed(std::string("12345678\0", 9), out));
  ASSERT_TRUE(small.feed("1234", out));
  EXPECT_EQ(small.feed("56789", out).error(), kPipeFrameTooLarge);
  EXPECT_TRUE(small.failed());
  // On a fresh splitter a lone NUL would complete an empty frame; here it is refused because the
  // failure sticks.
  EXPECT_EQ(small.feed(std::string("\0", 1), out).error(), kPipeFrameTooLarge);
  EXPECT_EQ(out, (std::vector<std::string>{"12345678"}));
}

TEST(DevToolsPipeFrames, MessagesAreRepliesOrEvents) {
  // The flag tells whether the text must parse. 18446744073709551615 is the largest unsigned
  // 64-bit number and does not fit the signed id.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"id":1,"result":{}})", true},
      {R"({"id":2,"error":{"code":-32601,"message":"x"},"sessionId":"S"})", true},
      {R"({"method":"Target.attachedToTarget","params":{}})", true},
      {R"({"id":1})", false},                          // neither result nor error
      {R"({"id":1,"result":{},"error":{}})", false},   // both
      {R"({"id":1.5,"result":{}})", false},
      {R"({"id":18446744073709551615,"result":{}})", false},
      {R"({"method":3})", false},
      {R"({"params":{}})", false},
      {R"({"method":"a","sessionId":1})", false},
      {R"([1])", false},
      {R"({"id":1,"id":2,"result":{}})", false},       // repeated member
      {"{\"method\":\"a\"} x", false},
  };
  for (const auto& [text, valid] : cases) {
    auto m = parse_pipe_message(text);
    EXPECT_EQ(static_cast<bool>(m), valid) << text;
    if (!valid && !m) {
      EXPECT_EQ(m.error(), kPipeMessageInvalid) << text;
    }
  }
  auto m = parse_pipe_message(R"({"id":2,"error":{"message":"x"},"sessionId":"S"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->id, 2);
  EXPECT_EQ(m->session_id, "S");
}

class DevToolsPipeChromium : public testing::IsolatedTest {};

TEST_F(DevToolsPipeChromium, RealBrowserAnswersOnThePipeAndListensOnNoPort) {
  auto started = testing::start_pipe_chromium(root() / "profile");
  ASSERT_TRUE(started);
  auto& browser = started->browser;
  auto& pipe = started->pipe;

  // The first reply can come only once the browser is up, so this wait has to cover the startup as
  // well.
  auto version = pipe.call("Browser.getVersion", Json::object(), seconds(30));
  ASSERT_TRUE(version) << version.error();
  EXPECT_NE((*version)["product"].get<std::string>().find("Chrome/"), std::string::npos) << version->dump();

  // A page target exists and answers through a flattened session on the same pipe.
  auto targets = pipe.call("Target.getTargets", Json::object(), seconds(10));
  ASSERT_TRUE(targets) << targets.error();
  std::string page;
  // With several pages listed the last one wins; the test needs just one that answers.
  for (const auto& t : (*targets)["targetInfos"])
    if (t["type"] == "page") page = t["targetId"].get<std::string>();
  ASSERT_FALSE(page.empty()) << targets->dump();
  // Without flatten, commands for the page would have to be wrapped inside Target messages, which
  // call does not do; it only adds a sessionId.
  auto attached = pipe.call("Target.attachToTarget", Json{{"targetId", page}, {"flatten", true}}, seconds(10));
  ASSERT_TRUE(attached) << attached.error();
  auto sum = pipe.call("Runtime.evaluate", Json{{"expression", "1+1"}, {"returnByValue", true}}, seconds(10),
                       (*attached)["sessionId"].get<std::string>());
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ((*sum)["result"]["value"], 2);
  // The browser answers an unknown method with an error reply, which call turns into the prefixed
  // text. The pipe remains usable, as the close command below needs.
  auto unknown = pipe.call("No.suchMethod", Json::object(), seconds(10));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("DevTools 命令失败：")) << unknown.error();

  // No process of the browser's tree holds a TCP listener.
  EXPECT_TRUE(testing::listening_ports_of(static_cast<pid_t>(browser.launcherIdentity->pid)).empty());

  // Closed over the pipe: the browser ends and its end of the pipe with it.
  (void)pipe.call("Browser.close", Json::object(), seconds(10));  // the reply may be lost when it exits first
  // Messages sent before the exit may still arrive, so they are read and dropped until an error
  // comes, and that must be the closed pipe and not a timeout.
  for (;;) {
    auto m = pipe.receive(seconds(30));
    if (!m) {
      EXPECT_EQ(m.error(), kPipeClosed);
      break;
    }
  }
  auto ended = platform::wait_process_end(browser.child.process, 30000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  // This fails without a write: receive set closed_ when it read the end of the stream, and send
  // checks it first.
  EXPECT_EQ(pipe.send("{}", milliseconds(100)).error(), kPipeClosed);
}

}  // namespace
}  // namespace dovevid::browser
