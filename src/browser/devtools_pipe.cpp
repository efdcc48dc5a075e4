/*
 * Carries DevTools messages over two pipes, waiting with poll against a deadline. call numbers a
 * command and passes its text to send; receive reads bytes, lets FrameSplitter cut them into
 * ready_ and parses one frame per call; call then tells its own reply from events and stale
 * replies. closed_ serves both directions and stays set once the stream has ended or broken,
 * though receive still hands out frames already in ready_. There is no locking, so a pipe must be
 * used by one thread at a time.
 */
#include "browser/devtools_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/format.hpp"
#include "platform/loopback_socket.hpp"

namespace dovevid::browser {

namespace pf = dovevid::platform;
using Clock = std::chrono::steady_clock;

// Keeps the unfinished tail in partial_ between calls and checks the limit before appending, so an
// endless message cannot grow the buffer past it. With a limit of 8, 4 pending bytes and a piece
// of 5 make 9 and fail, NUL or not. The NUL is not counted, so a body of exactly 8 passes.
Status FrameSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return fail(std::string(kPipeFrameTooLarge));
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    std::string_view piece = bytes.substr(0, end);
    if (partial_.size() + piece.size() > max_frame_) {
      failed_ = true;
      partial_.clear();
      // clear may keep the allocation, which can be close to the limit in size; this asks for it
      // to be released.
      partial_.shrink_to_fit();
      return fail(std::string(kPipeFrameTooLarge));
    }
    partial_.append(piece);
    if (end == std::string_view::npos) break;
    out.push_back(std::move(partial_));
    // A moved-from string has an unspecified value, so it is emptied before the next message is
    // appended.
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return ok();
}

Result<PipeMessage> parse_pipe_message(std::string_view frame) {
  PipeMessage m;
  m.body = TRY(parse_json_strict(frame, kPipeMessageInvalid, StrictJsonLimits{kMaxDevToolsPipeFrameBytes, 256}));
  if (!m.body.is_object()) return fail(std::string(kPipeMessageInvalid));
  if (auto it = m.body.find("sessionId"); it != m.body.end()) {
    if (!it->is_string()) return fail(std::string(kPipeMessageInvalid));
    m.session_id = it->get<std::string>();
  }
  // The presence of an id decides the kind: with one the message is a reply and its method is not
  // looked at, without one a text method is required.
  if (auto it = m.body.find("id"); it != m.body.end()) {
    if (!it->is_number_integer()) return fail(std::string(kPipeMessageInvalid));
    // Larger values do not fit the signed id, so they are refused before the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return fail(std::string(kPipeMessageInvalid));
    m.id = it->get<std::int64_t>();
    auto result = m.body.find("result");
    auto error = m.body.find("error");
    // Equal answers mean that both members are there or both are absent; a reply needs exactly
    // one.
    if ((result == m.body.end()) == (error == m.body.end())) return fail(std::string(kPipeMessageInvalid));
    if (error != m.body.end() && !error->is_object()) return fail(std::string(kPipeMessageInvalid));
    return m;
  }
  auto method = m.body.find("method");
  if (method == m.body.end() || !method->is_string()) return fail(std::string(kPipeMessageInvalid));
  m.method = method->get<std::string>();
  return m;
}

Result<DevToolsPipeEnds> make_devtools_pipe_ends() {
  // A browser that ended leaves a pipe whose write would raise SIGPIPE: it is an error (EPIPE) here.
  pf::ignore_broken_pipe_signal();
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return fail(with_os_error(kPipeIoFailed, errno));
  DevToolsPipeEnds ends;
  // Each descriptor gets an owner right after its pipe2 call, so the early returns below close
  // those already made.
  ends.browser_reads = pf::UniqueFd(to_browser[0]);
  ends.ours_write = pf::UniqueFd(to_browser[1]);
  if (::pipe2(from_browser, O_CLOEXEC) != 0) return fail(with_os_error(kPipeIoFailed, errno));
  ends.ours_read = pf::UniqueFd(from_browser[0]);
  ends.browser_writes = pf::UniqueFd(from_browser[1]);
  // Our ends never block a thread: every wait is a poll with a deadline.
  for (int fd : {ends.ours_write.get(), ends.ours_read.get()})
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(with_os_error(kPipeIoFailed, errno));
  return ends;
}

DevToolsPipe::DevToolsPipe(pf::UniqueFd write_end, pf::UniqueFd read_end)
    : write_end_(std::move(write_end)), read_end_(std::move(read_end)) {}

namespace {

// Never negative, because poll takes a negative timeout as "wait without limit", and capped at
// what its int parameter can hold. Less than 1 ms left becomes 0, which makes poll a mere check.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

}  // namespace

Status DevToolsPipe::send(std::string_view message, std::chrono::milliseconds timeout) {
  if (!write_end_ || closed_) return fail(std::string(kPipeClosed));
  if (message.find('\0') != std::string_view::npos || message.size() > kMaxDevToolsPipeFrameBytes)
    return fail(std::string(kPipeMessageInvalid));
  std::string framed(message);
  framed.push_back('\0');
  // A write may take only part of the buffer; rest is what still has to go, and its NUL comes
  // last.
  std::string_view rest = framed;
  const auto deadline = Clock::now() + timeout;
  while (!rest.empty()) {
    ssize_t n = ::write(write_end_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Seen as an error code only because make_devtools_pipe_ends has SIGPIPE ignored; the signal's
    // default action would end our process.
    if (n < 0 && errno == EPIPE) {
      closed_ = true;
      return fail(std::string(kPipeClosed));
    }
    if (n < 0 && errno != EAGAIN) return fail(with_os_error(kPipeIoFailed, errno));
    // The pipe is full. A poll cut short by a signal falls through to another write, with the
    // deadline unchanged.
    pollfd p{write_end_.get(), POLLOUT, 0};
    int waited = ::poll(&p, 1, remaining_ms(deadline));
    if (waited < 0 && errno != EINTR) return fail(with_os_error(kPipeIoFailed, errno));
    // If nothing was written before the time ran out, the pipe stays open and a later send can
    // still succeed.
    if (waited == 0) {
      // Half a message is on the pipe: the stream cannot be used any more.
      if (rest.size() != framed.size()) closed_ = true;
      return fail(std::string(kPipeTimedOut));
    }
  }
  return ok();
}

Result<PipeMessage> DevToolsPipe::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Queued frames are served first: a read that completed three messages feeds three calls without
  // touching the descriptor again.
  while (ready_.empty()) {
    if (!read_end_ || closed_) return fail(std::string(kPipeClosed));
    char buffer[65536];
    ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (auto fed = splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), ready_); !fed) {
        closed_ = true;
        return fail(fed.error());
      }
      continue;
    }
    // read returns 0 only when no write end is left open, so our own copy of the browser's end has
    // to be closed after the spawn for its exit to be noticed.
    if (n == 0) {
      closed_ = true;
      return fail(std::string(kPipeClosed));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(with_os_error(kPipeIoFailed, errno));
    pollfd p{read_end_.get(), POLLIN, 0};
    int waited = ::poll(&p, 1, remaining_ms(deadline));
    if (waited < 0 && errno != EINTR) return fail(with_os_error(kPipeIoFailed, errno));
    if (waited == 0) return fail(std::string(kPipeTimedOut));
  }
  // The frame leaves the queue before it is parsed, so an invalid one costs a single error and the
  // next call goes on with the frame after it.
  std::string frame = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return parse_pipe_message(frame);
}

Result<Json> DevToolsPipe::call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                                std::string_view session_id) {
  // Ids count up and are not reused, so a late reply to a command that timed out cannot match a
  // newer one.
  const std::int64_t id = next_id_++;
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  // Any params that are not an object, null included, go out as {}.
  command["params"] = params.is_object() ? params : Json::object();
  if (!session_id.empty()) command["sessionId"] = session_id;
  std::string text = TRY(dump_json_compact(command));
  // Taken before send, so that time spent writing is deducted from the time left for the reply.
  const auto deadline = Clock::now() + timeout;
  TRY(send(text, timeout));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(kPipeTimedOut));
    PipeMessage m = TRY(receive(left));
    if (!m.is_reply()) {
      events_.push_back(std::move(m));
      continue;
    }
    if (*m.id != id) continue;  // a reply to a call given up earlier
    if (auto error = m.body.find("error"); error != m.body.end()) {
      auto message = error->find("message");
      return fail(format_message(kPipeCommandFailed,
                                 message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                : std::string("unknown")));
    }
    // parse_pipe_message let the reply through with exactly one of the two members, so without an
    // error the result is present and this lookup inserts nothing.
    return m.body["result"];
  }
}

// Hands the stored events over in order of arrival and empties the list, so each is delivered
// once. Events that a direct receive returned are not among them.
std::vector<PipeMessage> DevToolsPipe::take_events() { return std::exchange(events_, {}); }

}  // namespace dovevid::browser
