#pragma once
// The program's one HTTPS client (libcurl underneath). Every request:
// - speaks https only; plain http only to a loopback address, and only when the request allows it (a test
//   setting of the caller);
// - verifies the peer and the host name against the system store plus SSL_CERT_FILE / SSL_CERT_DIR, TLS 1.2 at
//   least;
// - ignores the proxy environment variables (http_proxy, https_proxy, all_proxy, no_proxy, in either case):
//   it goes direct, or through the one proxy the caller names, so that no traffic takes a route the user did
//   not choose;
// - follows no redirect unless the caller asks for a number of them, and then only to https addresses;
// - has a connection time-out, a stall limit (no byte for that long ends it), an optional overall limit, and
//   bounds on the head (lines and bytes) and on the body;
// - may pin the addresses of host names the caller resolved itself (nothing else is looked up for them);
// - can be cancelled from another thread through an HttpsCancel.
// The head is judged once, when the final answer's head is complete; the body is handed over in pieces of at
// most 64 KiB. Several requests (the ranges of one download, say) can run at once on one thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovevid::platform {

enum class HttpsMethod { Get, Post, Put };

// Asks for bytes first..last of the resource (last absent: to its end).
struct HttpsRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// An address the caller resolved itself: `host` on `port` is reached at `address` (an IP literal) only.
struct HttpsPinnedAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string address;
};

struct HttpsHead {
  std::string url;       // the address that answered (after redirects, when they were followed)
  int http_version = 0;  // 10, 11, 20, 30
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent, values trimmed
  long redirects = 0;    // how many were followed before this answer
  // The last value of a header (names compared without case), if it came.
  std::optional<std::string_view> last(std::string_view name) const;
};

// Cancels the requests it is handed to; safe to call from any thread, at any time, more than once.
class HttpsCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class HttpsWaitRegistration;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> waiting_;  // the multi handles of the requests running now, woken by cancel()
};

struct HttpsRequest {
  HttpsMethod method = HttpsMethod::Get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with Post and Put
  std::optional<HttpsRange> range;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds stall_limit{30};
  std::optional<std::chrono::milliseconds> overall_limit;
  long max_redirects = 0;  // 0: a redirect is an answer like any other
  std::size_t head_line_limit = 256;
  std::size_t head_byte_limit = 65536;
  std::optional<std::uint64_t> body_limit;
  std::vector<HttpsPinnedAddress> pinned;
  // The route the caller chose ("http://", "https://", "socks5h://" ... with its credentials); none: direct.
  std::optional<std::string> proxy;
  // A plain-http address on a loopback IP literal is let through (tests of callers that allow it); nothing
  // else changes.
  bool allow_plain_loopback_http = false;
  // Judged once the final head is complete; false stops there (HeadRefused).
  std::function<bool(const HttpsHead&)> on_head;
  // Each piece of the body; false stops the transfer (PieceRefused).
  std::function<bool(std::string_view)> piece;
};

enum class HttpsOutcome {
  Complete,         // the whole body was read
  SetupFailed,      // the client could not be built, or the address is not one it may ask
  NoAnswer,         // no complete head arrived (connection, TLS, time-out)
  HeadTooLarge,     // the head went over its bounds
  HeadRefused,      // on_head said no
  RedirectRefused,  // a redirect to a non-https address, or more redirects than allowed
  BodyTooLarge,     // the body went over its bound
  PieceRefused,     // piece said no
  ReadFailed,       // the body broke off
  Cancelled,
};

// Why libcurl gave up, where it did.
enum class HttpsFailure {
  None,
  TimedOut,  // a time limit or the stall limit
  Connect,   // the name, the connection, the proxy or the TLS handshake
  Partial,   // the body ended before its declared length
  Other,
};

struct HttpsResult {
  HttpsOutcome outcome = HttpsOutcome::SetupFailed;
  HttpsFailure failure = HttpsFailure::None;
  bool head_complete = false;
  HttpsHead head;  // complete when head_complete
  std::uint64_t body_bytes = 0;
};

HttpsResult https_exchange(const HttpsRequest& request, HttpsCancel* cancel = nullptr);
// Runs every request at once (each with its own callbacks, called on this thread); one result per request,
// in order. A cancel ends them all.
std::vector<HttpsResult> https_exchange_all(std::span<const HttpsRequest> requests, HttpsCancel* cancel = nullptr);

// Whether the client accepts `proxy_url` as a route (built the way a request builds it).
bool https_proxy_accepted(std::string_view proxy_url);

}  // namespace dovevid::platform
