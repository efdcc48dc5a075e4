#pragma once
// The DevTools pipe: a browser started with "--remote-debugging-pipe" reads DevTools commands from its
// descriptor 3 and writes replies and events to its descriptor 4, each message one JSON text ended by a NUL
// byte. No TCP listener is opened, so nothing but the holder of the other ends can speak to the browser.
//
// `FrameSplitter` cuts the byte stream into messages (a message larger than the limit breaks the stream: the
// pipe is given up, never resynchronised). `DevToolsPipe` is our end: whole messages out, whole messages in,
// and `call` for one command and its reply, with ids of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::browser {

inline constexpr std::string_view kDevToolsPipeSwitch = "--remote-debugging-pipe";
inline constexpr std::size_t kMaxDevToolsPipeFrameBytes = std::size_t{16} << 20;

inline constexpr std::string_view kPipeFrameTooLarge = "DevTools 管道消息超过 16 MiB 上限";
inline constexpr std::string_view kPipeClosed = "DevTools 管道已关闭";
inline constexpr std::string_view kPipeMessageInvalid = "DevTools 管道消息无效";
inline constexpr std::string_view kPipeTimedOut = "DevTools 管道应答超时";
inline constexpr std::string_view kPipeIoFailed = "DevTools 管道读写失败：{}";
inline constexpr std::string_view kPipeCommandFailed = "DevTools 命令失败：{}";

class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t max_frame = kMaxDevToolsPipeFrameBytes) : max_frame_(max_frame) {}
  // Appends bytes; every message they complete is appended to `out`. Once a message is over the limit the
  // splitter stays failed.
  Status feed(std::string_view bytes, std::vector<std::string>& out);
  std::size_t pending_bytes() const { return partial_.size(); }
  bool failed() const { return failed_; }

 private:
  std::size_t max_frame_;
  std::string partial_;
  bool failed_ = false;
};

// One message as the browser sends it: a JSON object with either an integer `id` (a reply: `result` or
// `error`) or a text `method` (an event); `sessionId`, when present, a text.
struct PipeMessage {
  Json body;
  std::optional<std::int64_t> id;
  std::string method;      // events
  std::string session_id;  // empty: browser level
  bool is_reply() const { return id.has_value(); }
};
Result<PipeMessage> parse_pipe_message(std::string_view frame);

// The browser's two ends (inherited as its 3 and 4) and ours.
struct DevToolsPipeEnds {
  platform::UniqueFd browser_reads;   // the browser's descriptor 3
  platform::UniqueFd browser_writes;  // the browser's descriptor 4
  platform::UniqueFd ours_write;
  platform::UniqueFd ours_read;
};
// All four close-on-exec; the spawn hands the browser's two to it as 3 and 4.
Result<DevToolsPipeEnds> make_devtools_pipe_ends();

class DevToolsPipe {
 public:
  DevToolsPipe() = default;
  DevToolsPipe(platform::UniqueFd write_end, platform::UniqueFd read_end);
  DevToolsPipe(DevToolsPipe&&) noexcept = default;
  DevToolsPipe& operator=(DevToolsPipe&&) noexcept = default;

  bool open() const { return static_cast<bool>(write_end_) && static_cast<bool>(read_end_) && !closed_; }
  // Writes one message (it must not hold a NUL byte) within the deadline.
  Status send(std::string_view message, std::chrono::milliseconds timeout);
  // The next message within the deadline; kPipeClosed when the browser's end closed.
  Result<PipeMessage> receive(std::chrono::milliseconds timeout);
  // Sends `method` with `params` (an object) on the browser level or a session and waits for its reply;
  // events that arrive meanwhile are kept for `take_events`. The reply's `result`, or its error's message.
  Result<Json> call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                    std::string_view session_id = {});
  std::vector<PipeMessage> take_events();
  // Closes our write end: the browser reads the end of its input.
  void close_write() { write_end_ = platform::UniqueFd(); }

 private:
  platform::UniqueFd write_end_, read_end_;
  FrameSplitter splitter_;
  std::vector<std::string> ready_;
  std::vector<PipeMessage> events_;
  std::int64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace dovevid::browser
