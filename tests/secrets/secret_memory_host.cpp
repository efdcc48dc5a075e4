// A same-user test host for the memory scan: the program's real start-up, then page calls exactly as the
// window's page bridge takes them ({"cmd":…,"args":…}, one per line on standard input, read straight into
// secret memory and decoded by the bridge's reader), each run through the real gate and dispatcher and
// answered with one reply line. It stays up between lines, so that a test can read its memory after a call;
// end of input ends it through the normal headless exit.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "app/dispatcher.hpp"
#include "app/headless_startup.hpp"
#include "app/startup_state.hpp"
#include "base/wipe.hpp"
#include "crypto/secret_buffer.hpp"
#include "platform/process.hpp"
#include "shell/bridge.hpp"

using namespace dovevid;

namespace {

constexpr std::size_t kLineLimit = 65536;

void write_all(const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(1, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// The line end goes separately: appending it could move the text and leave the old buffer unwiped.
void write_line(std::string& text) {
  write_all(text.data(), text.size());
  write_all("\n", 1);
  wipe_string(text);
}

// Reads lines with read(2) into secret memory (stdio would keep its own copy in its buffer).
class LineReader {
 public:
  LineReader() : buffer_(kLineLimit) {}
  // False at the end of input (or when a line is longer than the limit).
  bool next(crypto::SecretText& line) {
    while (true) {
      const char* start = reinterpret_cast<const char*>(buffer_.data());
      if (const void* nl = std::memchr(start, '\n', fill_)) {
        std::size_t length = static_cast<const char*>(nl) - start;
        line = crypto::SecretText(std::string_view(start, length));
        std::size_t rest = fill_ - length - 1;
        std::memmove(buffer_.data(), buffer_.data() + length + 1, rest);
        wipe_memory(buffer_.data() + rest, fill_ - rest);
        fill_ = rest;
        return true;
      }
      if (fill_ == kLineLimit) return false;
      ssize_t n = ::read(0, buffer_.data() + fill_, kLineLimit - fill_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      fill_ += static_cast<std::size_t>(n);
    }
  }

 private:
  crypto::SecretBuffer buffer_;
  std::size_t fill_ = 0;
};

}  // namespace

int main() {
  platform::disable_core_dumps();
  static command::AppContext& app = *new command::AppContext();
  if (auto started = app::run_headless_startup(app); !started) {
    std::string text = shell::page_reply_json(false, Json(started.error()));
    write_line(text);
    return 1;
  }
  LineReader reader;
  crypto::SecretText line;
  while (reader.next(line)) {
    auto parsed = shell::read_page_call(line.view());
    line.wipe();
    if (!parsed) {
      std::string text = shell::page_reply_json(false, Json(parsed.error()));
      write_line(text);
      continue;
    }
    std::promise<std::pair<bool, Json>> reply;
    auto answered = reply.get_future();
    command::Call call{std::move(parsed->name), std::move(parsed->args),
                       [&reply](bool ok, Json payload) { reply.set_value({ok, std::move(payload)}); }};
    if (!app::gate_command_until_kernel_ready(call, app, app.state<app::StartupState>().ready))
      call.reply(false, Json(app::command_not_found_message(call.name)));
    auto [ok, payload] = answered.get();
    // As the window does with a reply: the payload and its text are wiped once handed on.
    std::string text = shell::page_reply_json(ok, payload);
    wipe_json_strings(payload);
    write_line(text);
  }
  return app::finish_headless_run(app, 0);
}
