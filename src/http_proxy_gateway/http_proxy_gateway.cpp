/*
 * Carries browser proxy requests to an upstream HTTP proxy, adding the credentials the browser
 * does not have, over plain TCP or TLS. The start functions check the credentials, build the
 * authorization value once and hand a per-connection routine to the loopback gateway. That routine
 * reads the request head, rebuilds it under strict rules, and only then connects upstream and
 * sends it. A CONNECT waits for a checked reply head before its tunnel opens, while other requests
 * go straight to the relay. All steps before the relay draw on one handshake budget, and the
 * shared stop flag and wake event end the waits.
 */
#include "http_proxy_gateway/http_proxy_gateway.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"

namespace dovevid::http_proxy_gateway {

using loopback_gateway::Clock;
using loopback_gateway::describe_io_failure;
using loopback_gateway::GatewayShared;
using platform::IoErrorKind;
using platform::IoFailure;
using platform::UniqueFd;

// Owns the context and frees it on destruction. It is passed around through shared_ptr and must
// not be copied, since two copies would free the same pointer.
struct TlsClientConfig {
  SSL_CTX* context = nullptr;
  ~TlsClientConfig() {
    if (context) SSL_CTX_free(context);
  }
};

namespace {

constexpr const char* kCredentialRule = "HTTP 代理账号或密码不符合认证网关要求";
constexpr const char* kBudget = "HTTP 代理握手累计超时";
constexpr std::size_t kHeadReadLimit = 65536;
// The read limit less the four bytes of the closing blank line: 65532 + 4 = 65536. The parsers get
// the head without that blank line, so they compare against this value.
constexpr std::size_t kHeadLimit = 65532;
// Counts header lines only, not the request or status line: 128 are accepted and the 129th is
// refused.
constexpr std::size_t kMaxHeaderLines = 128;
constexpr std::size_t kMaxHeaderLine = 16384;
constexpr std::size_t kReadPiece = 4096;
// Equal to the largest plaintext a TLS record can carry, so one read can take a whole record.
constexpr std::size_t kTlsRelayBuffer = 16384;

// The pattern is chosen at run time, so fmt cannot check it while compiling. It needs one "{}" for
// the failure text; a malformed pattern throws.
std::string with(const char* pattern, const IoFailure& f) {
  return fmt::format(fmt::runtime(pattern), describe_io_failure(f));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Wider than trim_spaces_and_tabs and used for the Host value only. Length and framing values go
// through the narrower trim.
std::string_view trim_whitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
// Bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass. Tabs are allowed in header values
// and reason phrases, but not in request targets or credentials.
bool has_control(std::string_view s, bool tab_allowed) {
  return std::any_of(s.begin(), s.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !(tab_allowed && c == '\t')) || u == 0x7f;
  });
}
// The views point into `head`, which must outlive them. There is always at least one line: an
// empty head gives one empty line. Only CRLF separates, so a lone CR or LF stays inside its line,
// where the later character checks refuse it.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
}

// The browser's reading of a URL (WHATWG rules).
std::optional<WebUrl> parse_proxy_url(std::string_view text) { return parse_web_url(text); }
// Fills in the scheme's default, so that a URL without a port and one that spells out 80 or 443
// compare equal.
std::uint16_t effective_port(const WebUrl& url) { return url.port ? *url.port : (url.scheme == "https" ? 443 : 80); }

// ---- the upstream stream: a TCP socket, possibly with TLS over it ----

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A null `tls` means plain TCP. SSL_set_fd leaves the descriptor with `socket`, so it is closed
// once. Members are destroyed in reverse order, which frees the SSL object before its socket
// closes.
struct UpstreamStream {
  UniqueFd socket;
  std::unique_ptr<SSL, SslFree> tls;
  std::shared_ptr<TlsClientConfig> config;  // kept while the connection lives
  int fd() const { return socket.get(); }
};

// Must run straight after the failed call, with that call's result: SSL_get_error also reads the
// thread's error queue, and errno is saved before anything can change it. Callers zero errno
// first, so a system-call error with errno 0 means the peer closed. The handshake sockets block
// with timeouts, so a WANT result there means that time ran out. The queue is cleared to keep old
// entries from colouring the next call's diagnosis.
IoFailure tls_failure(SSL* ssl, int result) {
  int e = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return IoFailure{IoErrorKind::TimedOut, EAGAIN};
    case SSL_ERROR_ZERO_RETURN:
      return IoFailure{IoErrorKind::UnexpectedEnd, 0};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (e == 0) return IoFailure{IoErrorKind::UnexpectedEnd, 0};
      return platform::io_failure_of(e);
    default:
      ERR_clear_error();
      return IoFailure{IoErrorKind::Other, 0};
  }
}

// One read on the (blocking) upstream with the deadline: 0 bytes is the end of the stream.
std::expected<std::size_t, IoFailure> upstream_read(UpstreamStream& s, std::span<std::uint8_t> buffer,
                                                    Clock::time_point deadline, int wake_fd) {
  if (!s.tls) return platform::read_some(s.fd(), buffer, deadline, wake_fd);
  for (;;) {
    // Bytes already decrypted sit inside the SSL object, where waiting on the socket cannot see
    // them. Waiting while some are pending could time out with the answer in hand.
    if (SSL_pending(s.tls.get()) == 0) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(IoFailure{IoErrorKind::TimedOut, 0});
      auto ready = platform::wait_readable(s.fd(), wake_fd, left);
      if (!ready) return std::unexpected(platform::io_failure_of(ready.error()));
      if (*ready == platform::WaitOutcome::Woken) return std::unexpected(IoFailure{IoErrorKind::Interrupted, 0});
      if (*ready == platform::WaitOutcome::TimedOut) return std::unexpected(IoFailure{IoErrorKind::TimedOut, 0});
      // Readable means that some bytes came, perhaps only part of a record, so SSL_read_ex can
      // still block. The socket timeouts hold that block to what remains of the deadline.
      if (auto t = platform::set_io_timeouts(s.fd(), deadline - Clock::now(), deadline - Clock::now()); !t)
        return std::unexpected(t.error());
    }
    std::size_t got = 0;
    errno = 0;
    int r = SSL_read_ex(s.tls.get(), buffer.data(), buffer.size(), &got);
    if (r == 1) return got;
    int error = SSL_get_error(s.tls.get(), r);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // A TLS peer that closes without its closing message is still an end of the stream for a proxy reply.
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
    // EAGAIN here means the socket timeout ran out, which falls through and becomes TimedOut.
    // Without it the loop starts again and measures the deadline anew.
    if (error == SSL_ERROR_WANT_READ && errno != EAGAIN) continue;  // a record that carried no data
    return std::unexpected(tls_failure(s.tls.get(), r));
  }
}

// One attempt, which may take fewer bytes than offered. It has no deadline of its own and relies
// on the socket timeouts set by the caller. MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of a process signal.
std::expected<std::size_t, IoFailure> upstream_write_some(UpstreamStream& s, std::span<const std::uint8_t> bytes) {
  errno = 0;
  if (!s.tls) {
    ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(platform::io_failure_of(errno));
    return static_cast<std::size_t>(n);
  }
  std::size_t written = 0;
  int r = SSL_write_ex(s.tls.get(), bytes.data(), bytes.size(), &written);
  if (r == 1) return written;
  return std::unexpected(tls_failure(s.tls.get(), r));
}

// ---- credentials ----

bool credentials_acceptable(const SecretBytes& user, const SecretBytes& password) {
  if (user.empty() || password.empty()) return false;
  // Basic authentication splits at the first colon: user "a:b" with password "c" would be read as
  // user "a" and password "b:c". A colon in the password does no harm and is allowed.
  if (user.view().find(':') != std::string_view::npos) return false;
  if (has_control(user.view(), false) || has_control(password.view(), false)) return false;
  return user.size() <= 256 && password.size() <= 2048;
}

// "Basic " and the Base64 of user:password, every intermediate buffer wiped.
SecretBytes proxy_authorization_value(const SecretBytes& user, const SecretBytes& password) {
  SecretBytes joined(user.size() + 1 + password.size());
  joined.append(user.bytes());
  joined.push_back(':');
  joined.append(password.bytes());
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // terminating zero, hence the + 1. For "u:p", 3 bytes become 4 characters in a 5-byte buffer,
  // and the value takes 6 + 4 = 10 bytes.
  SecretBytes encoded(4 * ((joined.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(encoded.data(), joined.data(), static_cast<int>(joined.size()));
  SecretBytes value(6 + static_cast<std::size_t>(n));
  value.append("Basic ");
  value.append(std::span<const std::uint8_t>(encoded.data(), static_cast<std::size_t>(n)));
  return value;
}

// Keeps only the finished header value; the user name and password are wiped once it is built.
struct Credentials {
  SecretBytes authorization;
};

// ---- TLS ----

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t start = 0;
  bool all_numeric_last = false;
  // Runs one step past the end, so the last label gets the same checks as those followed by a dot.
  // An empty label, as in "a..b", is refused.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i != name.size() && name[i] != '.') continue;
    std::string_view label = name.substr(start, i - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    // Overwritten for each label, so after the loop it describes the last one. "a.1" is refused
    // because a numeric last label reads as an IPv4 address, while "a.b1" passes.
    all_numeric_last = std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    start = i + 1;
  }
  return !all_numeric_last;
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Returns a connected socket, but with TLS only a configured session: the handshake has not run
// yet. Certificate and name failures therefore appear later, as failures of the first request
// write.
Result<UpstreamStream> connect_http_upstream(GatewayShared& shared, Clock::duration allowed,
                                             const std::optional<TlsUpstream>& tls) {
  auto connection = TRY(loopback_gateway::connect_upstream(shared.snapshot, allowed, shared.timings,
                                                           loopback_gateway::kHttpConnectTexts));
  UpstreamStream stream;
  stream.socket = std::move(connection.socket);
  if (auto t = platform::set_io_timeouts(stream.fd(), connection.attempt_limit, connection.attempt_limit); !t)
    return fail(with("无法配置 HTTP 代理上游连接：{}", t.error()));
  if (!tls) return stream;
  SSL* ssl = SSL_new(tls->config->context);
  if (!ssl) return fail("无法初始化 HTTPS 代理 TLS 连接");
  // Ownership passes to the stream at once, so the error returns below free the session too.
  stream.tls.reset(ssl);
  stream.config = tls->config;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool configured = SSL_set_fd(ssl, stream.fd()) == 1;
  // Checking the chain alone would accept a certificate issued for some other host, so the
  // expected identity is set here. An address is matched against the certificate's IP entries and
  // sent without SNI, which carries names only. A DNS name is used for both SNI and the match.
  if (tls->server_name_is_address) {
    configured = configured && X509_VERIFY_PARAM_set1_ip_asc(param, tls->server_name.c_str()) == 1;
  } else {
    // "*.example.com" may still match a host, but a pattern with a wildcard inside a label, such
    // as "w*.example.com", may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = configured && SSL_set_tlsext_host_name(ssl, tls->server_name.c_str()) == 1 &&
                 X509_VERIFY_PARAM_set1_host(param, tls->server_name.c_str(), 0) == 1;
  }
  // Selects the client role without any traffic. The first SSL_write_ex then performs the
  // handshake.
  SSL_set_connect_state(ssl);
  if (!configured) {
    ERR_clear_error();
    return fail("无法初始化 HTTPS 代理 TLS 连接");
  }
  return stream;
}

Status send_upstream_request(UpstreamStream& s, std::span<const std::uint8_t> bytes, Clock::duration time) {
  const auto deadline = Clock::now() + time;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Recomputed on every pass, so a peer that accepts a few bytes at a time cannot stretch the
    // total beyond `time`.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail("HTTP 代理上游请求写入超时");
    // The TLS handshake runs inside the first write and reads too: both timeouts follow the deadline.
    if (auto t = platform::set_io_timeouts(s.fd(), left, left); !t)
      return fail(with("无法配置 HTTP 代理上游写入超时：{}", t.error()));
    auto n = upstream_write_some(s, bytes.subspan(done));
    if (!n) {
      // An interrupted write leaves `done` where it was, so the same bytes are offered again
      // within the time that is left.
      if (n.error().error_number == EINTR) continue;
      if (n.error().kind == IoErrorKind::TimedOut) return fail("HTTP 代理上游请求写入超时");
      return fail(with("无法写入 HTTP 代理上游请求：{}", n.error()));
    }
    // Zero bytes would leave the loop condition unchanged, so it ends here instead of spinning
    // until the deadline.
    if (*n == 0) return fail("HTTP 代理上游停止接收请求");
    done += *n;
  }
  // Writes go out at once (neither the socket nor the TLS layer holds them back), so the flush has nothing
  // left to send.
  return ok();
}

// ---- relays ----

std::string plain_relay_message(const platform::RelayFailure& f) {
  const char* pattern = "";
  switch (f.step) {
    case platform::RelayStep::Setup:
      pattern = "无法配置 HTTP 代理非阻塞转发：{}";
      break;
    case platform::RelayStep::ReadClient:
      pattern = "读取浏览器 HTTP 代理数据失败：{}";
      break;
    case platform::RelayStep::WriteUpstream:
      pattern = "写入 HTTP 代理上游数据失败：{}";
      break;
    // The two "stopped receiving" steps carry no system error worth printing, so they return whole
    // sentences and skip the pattern.
    case platform::RelayStep::UpstreamStoppedReceiving:
      return "HTTP 代理上游停止接收数据";
    case platform::RelayStep::ReadUpstream:
      pattern = "读取 HTTP 代理上游数据失败：{}";
      break;
    case platform::RelayStep::WriteClient:
      pattern = "写入浏览器 HTTP 代理数据失败：{}";
      break;
    case platform::RelayStep::ClientStoppedReceiving:
      return "浏览器 HTTP 代理连接停止接收数据";
  }
  return with(pattern, f.failure);
}

// The relay over a TLS upstream, in user space: 16 KiB per direction, TLS bytes already decrypted
// (SSL_pending) read before waiting, poll() on both sockets and the wake event between rounds.
Result<bool> relay_tls(UniqueFd browser, UpstreamStream upstream, GatewayShared& shared) {
  // The parameters own both descriptors, so every return below closes both sides; `b`, `u` and
  // `ssl` are only borrowed.
  const int b = browser.get(), u = upstream.fd();
  SSL* ssl = upstream.tls.get();
  if (auto r = platform::set_nonblocking(b); !r)
    return fail(with("无法配置 HTTP 代理非阻塞转发：{}", platform::io_failure_of(r.error())));
  if (auto r = platform::set_nonblocking(u); !r)
    return fail(with("无法配置 HTTP 代理非阻塞转发：{}", platform::io_failure_of(r.error())));
  // Partial writes let SSL_write_ex succeed after one record, so up_begin can advance through the
  // buffer. The second mode drops OpenSSL's demand that a retried write come from the same
  // address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::vector<std::uint8_t> to_upstream(kTlsRelayBuffer), to_browser(kTlsRelayBuffer);
  // Each direction holds its unsent bytes in [begin, end), and equal values mean empty. A side is
  // read again only once its buffer is empty, so a slow receiver holds back its sender and memory
  // stays fixed.
  std::size_t up_begin = 0, up_end = 0, down_begin = 0, down_end = 0;
  bool browser_ended = false, upstream_ended = false;
  bool tls_wants_read = false, tls_wants_write = false;
  for (;;) {
    // Looked at once per round. The wake event ends the wait below, so an idle relay gets here
    // soon after a stop. False tells the caller that the relay was cut short.
    if (shared.stop.load()) {
      platform::shutdown_both(b);
      platform::shutdown_both(u);
      return false;
    }
    bool progress = false;
    tls_wants_read = tls_wants_write = false;
    if (up_begin == up_end && !browser_ended) {
      ssize_t n = ::recv(b, to_upstream.data(), to_upstream.size(), 0);
      if (n > 0) {
        up_begin = 0;
        up_end = static_cast<std::size_t>(n);
        progress = true;
      } else if (n == 0) {
        // This read runs only with an empty buffer, so no browser bytes are waiting when the
        // sending side is shut. The other direction stays open and the reply can still arrive.
        browser_ended = true;
        progress = true;
        platform::shutdown_sending(u);  // no TLS closing message: the TCP end says it
      } else if (errno != EAGAIN && errno != EINTR) {
        return fail(with("读取浏览器 HTTP 代理数据失败：{}", platform::io_failure_of(errno)));
      }
    }
    if (up_begin < up_end) {
      std::size_t written = 0;
      errno = 0;
      int r = SSL_write_ex(ssl, to_upstream.data() + up_begin, up_end - up_begin, &written);
      if (r == 1) {
        up_begin += written;
        progress = true;
      } else {
        // TLS may need to read before it can write, or the reverse. The wanted direction is noted
        // for the wait below and the unsent bytes stay in place for the next round.
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE) tls_wants_write = true;
        else if (e == SSL_ERROR_WANT_READ) tls_wants_read = true;
        else return fail(with("写入 HTTP 代理上游数据失败：{}", tls_failure(ssl, r)));
      }
    }
    bool upstream_would_block = false;
    if (down_begin == down_end && !upstream_ended) {
      std::size_t got = 0;
      errno = 0;
      int r = SSL_read_ex(ssl, to_browser.data(), to_browser.size(), &got);
      if (r == 1) {
        down_begin = 0;
        down_end = got;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, r);
        // As in upstream_read, a close without the TLS closing message counts as an ordinary end.
        // errno was zeroed before the read, so 0 here means that no system error lies behind it.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
          ERR_clear_error();
          upstream_ended = true;
          progress = true;
          platform::shutdown_sending(b);
        } else if (e == SSL_ERROR_WANT_READ) {
          tls_wants_read = true;
          upstream_would_block = true;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          tls_wants_write = true;
          upstream_would_block = true;
        } else {
          return fail(with("读取 HTTP 代理上游数据失败：{}", tls_failure(ssl, r)));
        }
      }
    }
    if (down_begin < down_end && !upstream_would_block) {
      ssize_t n = ::send(b, to_browser.data() + down_begin, down_end - down_begin, MSG_NOSIGNAL);
      if (n > 0) {
        down_begin += static_cast<std::size_t>(n);
        progress = true;
      } else if (n == 0) {
        return fail("浏览器 HTTP 代理连接停止接收数据");
      } else if (errno != EAGAIN && errno != EINTR) {
        return fail(with("写入浏览器 HTTP 代理数据失败：{}", platform::io_failure_of(errno)));
      }
    }
    // Both ends must have closed and both buffers must be empty. One side closing alone keeps the
    // relay going for the other.
    if (browser_ended && upstream_ended && up_begin == up_end && down_begin == down_end) return true;
    // Waits only after a round that moved nothing. Decrypted bytes still inside the SSL object
    // also force another round, since the socket would not report them.
    if (progress || (down_begin == down_end && !upstream_ended && SSL_pending(ssl) > 0)) continue;
    // Each item names a socket, then its read and write interest. The browser is watched for
    // reading only while its buffer is empty; otherwise unread input would end every wait at once
    // and the loop would spin. There is no time limit, so an idle tunnel stays open until data, a
    // close or a wake.
    platform::PollItem items[2] = {
        {b, up_begin == up_end && !browser_ended, down_begin < down_end},
        {u, tls_wants_read || (down_begin == down_end && !upstream_ended), tls_wants_write},
    };
    if (auto w = platform::wait_ready(items, shared.wake.fd(), std::nullopt); !w)
      return fail(with("无法配置 HTTP 代理非阻塞转发：{}", platform::io_failure_of(w.error())));
  }
}

// True means that both sides ended by themselves, and false that the relay was stopped. A plain
// stream gives up only its socket, as there is no TLS state to keep.
Result<bool> relay(UniqueFd browser, UpstreamStream upstream, GatewayShared& shared) {
  if (upstream.tls) return relay_tls(std::move(browser), std::move(upstream), shared);
  auto r = platform::relay_sockets(std::move(browser), std::move(upstream.socket), shared.stop, shared.wake.fd());
  if (!r) return fail(plain_relay_message(r.error()));
  return *r == platform::RelayEnd::BothEnded;
}

// Reads until the blank line that ends a head; the texts differ between the two sides.
struct HeadTexts {
  const char* too_large;
  const char* timed_out;
  const char* configure;  // {}
  const char* failed;     // {}
  const char* closed;
};

// `read_piece` returns the bytes read, 0 at the end of the stream, or a failure. The result may
// run past the blank line, and callers must deal with those extra bytes as body or tunnel data.
template <class ReadPiece>
Result<std::string> read_head(ReadPiece&& read_piece, Clock::time_point deadline, const HeadTexts& texts) {
  std::string held;
  std::uint8_t piece[kReadPiece];
  for (;;) {
    // Tested before each read, so the buffer can reach 65536 + 4096 = 69632 bytes. The exact bound
    // on the head is kHeadLimit, applied by the parsers.
    if (held.size() > kHeadReadLimit) return fail(texts.too_large);
    if (Clock::now() >= deadline) return fail(texts.timed_out);
    auto n = read_piece(std::span(piece, sizeof piece), deadline);
    if (!n) {
      if (n.error().kind == IoErrorKind::TimedOut) return fail(texts.timed_out);
      return fail(with(texts.failed, n.error()));
    }
    if (*n == 0) return fail(texts.closed);
    std::size_t before = held.size();
    held.append(reinterpret_cast<const char*>(piece), *n);
    // The blank line can be split between two reads, so the search backs up three bytes. With 100
    // bytes held before the read it starts at 97, and finds "\r\n\r" at 97 to 99 completed by "\n"
    // at 100, without scanning the whole buffer again.
    if (held.size() >= 4 && held.find("\r\n\r\n", before >= 3 ? before - 3 : 0) != std::string::npos) return held;
  }
}

Result<bool> relay_connect_reply(UniqueFd browser, UpstreamStream upstream, Clock::time_point budget,
                                 GatewayShared& shared) {
  const int wake = shared.wake.fd();
  auto phase = TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget));
  const auto deadline = Clock::now() + phase;
  static const HeadTexts texts{"HTTP 代理上游响应头超过安全上限", "HTTP 代理上游响应头读取超时",
                               "无法配置 HTTP 代理上游响应超时：{}", "无法读取 HTTP 代理上游响应：{}",
                               "HTTP 代理上游在响应头完成前关闭"};
  auto received = TRY(read_head(
      [&](std::span<std::uint8_t> buffer, Clock::time_point d) { return upstream_read(upstream, buffer, d, wake); },
      deadline, texts));
  std::size_t end = received.find("\r\n\r\n");
  // The whole head is checked before a single byte goes to the browser, so a malformed reply
  // closes the connection instead of being passed on.
  int status = TRY(check_connect_reply_head(std::string_view(received).substr(0, end)));
  if (status == 407) shared.counters.upstream_proxy_auth_required.fetch_add(1);
  auto left = TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget));
  // Everything received is forwarded, not just the head. Bytes after the blank line may be the
  // first tunnel data, and the relay sees only what arrives later.
  auto written = platform::write_all(
      browser.get(), std::span(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()),
      Clock::now() + left, wake);
  if (!written) {
    if (written.error().kind == IoErrorKind::TimedOut) return fail("浏览器 HTTP 代理响应写入超时");
    return fail(with("无法写入浏览器 HTTP 代理响应：{}", written.error()));
  }
  // Only a 2xx reply opens the tunnel. With any other status, such as 407, the browser gets the
  // bytes already received and both connections are shut.
  if (status >= 200 && status <= 299 && !shared.stop.load())
    return relay(std::move(browser), std::move(upstream), shared);
  platform::shutdown_both(browser.get());
  platform::shutdown_both(upstream.fd());
  return false;
}

Result<bool> run_http_proxy_connection(UniqueFd browser, GatewayShared& shared, const Credentials& credentials,
                                       const std::optional<TlsUpstream>& tls) {
  // A fixed point in time, from which every later step works out its own share. Slow steps shorten
  // the ones after them instead of adding to the total.
  const auto budget = Clock::now() + shared.timings.handshake_budget;
  const int wake = shared.wake.fd();
  // Socket timeouts only bound blocking calls, so the browser socket is put into blocking mode
  // before they are set.
  if (auto r = platform::set_nonblocking(browser.get(), false); !r)
    return fail(with("无法配置 HTTP 代理浏览器连接：{}", platform::io_failure_of(r.error())));
  if (auto t = platform::set_io_timeouts(browser.get(), shared.timings.phase_limit, shared.timings.phase_limit); !t)
    return fail(with("无法配置 HTTP 代理浏览器连接：{}", t.error()));
  auto phase = TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget));
  static const HeadTexts texts{"浏览器 HTTP 代理请求头超过安全上限", "浏览器 HTTP 代理请求头读取超时",
                               "无法配置浏览器 HTTP 代理请求超时：{}", "无法读取浏览器 HTTP 代理请求：{}",
                               "浏览器 HTTP 代理请求在响应头完成前关闭"};
  const auto head_deadline = Clock::now() + phase;
  // A request the rules refuse is answered 400 before the close, so that the browser can tell a refusal from
  // a broken connection; a browser that sent too little, or nothing, is simply closed.
  auto refuse = [&](std::string message) -> Result<bool> {
    static constexpr std::string_view kBadRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The answer is sent only if budget remains, and its own failure is ignored: the reason for
    // the refusal is what the caller needs to report.
    if (auto left = loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)) {
      (void)platform::write_all(browser.get(),
                                std::span(reinterpret_cast<const std::uint8_t*>(kBadRequest.data()), kBadRequest.size()),
                                Clock::now() + *left, wake);
      platform::shutdown_sending(browser.get());
    }
    return fail(std::move(message));
  };
  auto received = read_head(
      [&](std::span<std::uint8_t> buffer, Clock::time_point d) {
        return platform::read_some(browser.get(), buffer, d, wake);
      },
      head_deadline, texts);
  if (!received) {
    // The cases are told apart by message text, so read_head must return too_large unchanged and
    // the other texts must differ from it. An oversized head gets the 400 answer; timeouts, read
    // errors and early closes do not.
    if (received.error() == texts.too_large) return refuse(received.error());
    return fail(received.error());
  }
  std::size_t end = received->find("\r\n\r\n");
  std::string_view head = std::string_view(*received).substr(0, end);
  // Skips the four bytes of the blank line, so a request ending in "\r\n\r\nabc" gives "abc". Both
  // views point into `received`; the rebuilt request copies what it needs.
  std::string_view body_prefix = std::string_view(*received).substr(end + 4);
  auto rebuilt = rebuild_proxy_request(head, body_prefix, credentials.authorization, tls.has_value());
  if (!rebuilt) return refuse(rebuilt.error());
  auto request = std::move(*rebuilt);
  if (shared.stop.load()) return false;

  // Nothing has gone upstream before this point, so a request refused above costs no connection.
  auto upstream =
      TRY(connect_http_upstream(shared, TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)), tls));
  TRY(send_upstream_request(upstream, request.bytes.bytes(),
                            TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget))));
  // The buffer holds the authorization value and is not needed once sent, so it is wiped now
  // rather than after a relay that may last for hours.
  request.bytes.wipe();
  // The reply to a plain request is relayed without being parsed, so the 407 count raised in
  // relay_connect_reply covers CONNECT only.
  if (request.tunnel) return relay_connect_reply(std::move(browser), std::move(upstream), budget, shared);
  return relay(std::move(browser), std::move(upstream), shared);
}

}  // namespace

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  // std::isalnum follows the locale, so the ASCII test is what keeps high bytes out. A space
  // before the colon, as in "Host :", fails here as well.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  }) && is_ascii(name);
}

// "close, keep-alive" passes, but "close, X-Token" does not: naming a header there asks for it to
// be removed, which the rebuild does not do. Empty elements fail too, so an empty value and
// "close," are refused.
bool is_close_or_keep_alive_list(std::string_view value) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    auto element = trim_spaces_and_tabs(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!equals_ignoring_case(element, "close") && !equals_ignoring_case(element, "keep-alive")) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// CONNECT takes host:port, and every other method takes an absolute URL. Neither may carry a user
// name, password or fragment.
bool is_valid_proxy_request_target(std::string_view method, std::string_view target) {
  if (!is_ascii(target)) return false;
  if (method != "CONNECT") {
    auto url = parse_proxy_url(target);
    return url && !url->host.empty() && url->username.empty() && url->password.empty() && !url->fragment;
  }
  if (target.find_first_of("#/?@") != std::string_view::npos) return false;
  // The last colon is used, so "[::1]:443" splits before 443 and not inside the address.
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port_text = target.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return false;
  // Wrapping the target in a URL applies the same host rules as for other methods. The parsed port
  // must equal the digits read above, and nothing may have turned into a path or query.
  auto url = parse_proxy_url("http://" + std::string(target) + "/");
  return url && !url->host.empty() && url->username.empty() && url->password.empty() && effective_port(*url) == port &&
         url->path == "/" && !url->query && !url->fragment;
}

// The Host value is parsed as a URL of its own, so the comparison uses normalised hosts and ports,
// not raw text.
bool host_header_matches_target(std::string_view method, std::string_view target, std::string_view host) {
  host = trim_whitespace(host);
  if (host.empty() || !is_ascii(host) || host.find_first_of("#/?@") != std::string_view::npos) return false;
  auto target_url = parse_proxy_url(method == "CONNECT" ? "http://" + std::string(target) + "/" : std::string(target));
  if (!target_url) return false;
  std::string scheme = target_url->scheme == "https" ? "https" : "http";
  auto host_url = parse_proxy_url(scheme + "://" + std::string(host) + "/");
  if (!host_url) return false;
  return !target_url->host.empty() && !host_url->host.empty() &&
         equals_ignoring_case(target_url->host, host_url->host) &&
         effective_port(*target_url) == effective_port(*host_url) && host_url->username.empty() &&
         host_url->password.empty() && host_url->path == "/" && !host_url->query && !host_url->fragment;
}

// Checks and copies in one pass. The output holds the accepted headers as received, then this
// gateway's own, then the body bytes. Any failure drops the partial copy.
Result<RebuiltRequest> rebuild_proxy_request(std::string_view head, std::string_view body_prefix,
                                             const SecretBytes& authorization_value, bool upstream_is_tls) {
  if (head.size() > kHeadLimit) return fail("浏览器 HTTP 代理请求头超过安全上限");
  if (!is_valid_utf8(head)) return fail("浏览器 HTTP 代理请求头不是有效 UTF-8");
  auto lines = split_lines(head);
  if (lines.empty() || head.empty()) return fail("浏览器 HTTP 代理请求行缺失");
  std::string_view request_line = lines.front();
  std::vector<std::string_view> parts;
  {
    std::size_t start = 0;
    for (;;) {
      std::size_t space = request_line.find(' ', start);
      parts.push_back(request_line.substr(start, space == std::string_view::npos ? request_line.npos : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }
  if (parts.size() < 2) return fail("浏览器 HTTP 代理请求目标缺失");
  if (parts.size() < 3) return fail("浏览器 HTTP 代理协议版本缺失");
  std::string_view method = parts[0], target = parts[1], version = parts[2];
  bool method_ok = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (parts.size() > 3 || !method_ok || target.empty() || has_control(target, false) ||
      !is_valid_proxy_request_target(method, target) || version != "HTTP/1.1")
    return fail("浏览器 HTTP 代理请求行无效");
  const bool tunnel = method == "CONNECT";
  // An https target sent to a plain-text upstream would travel in clear, cookies and all; browsers use CONNECT
  // for https, so such a request is refused unless the upstream link is TLS.
  if (!tunnel && !upstream_is_tls) {
    auto url = parse_proxy_url(target);
    if (url && url->scheme == "https") return fail("浏览器 HTTP 代理请求行无效");
  }
  // Such bytes would reach the upstream before it had agreed to the tunnel, so they are refused
  // rather than held back.
  if (tunnel && !body_prefix.empty()) return fail("浏览器 CONNECT 请求不得在上游成功响应前发送隧道数据");

  RebuiltRequest out;
  out.tunnel = tunnel;
  // The 128 spare bytes cover the added text: 2 to end the last line, 21 + 2 around the
  // authorization value, 19 + 25 for the close headers and 2 for the blank line, 71 in all. The
  // buffer need not grow while it holds the credential.
  out.bytes = SecretBytes(head.size() + body_prefix.size() + authorization_value.size() + 128);
  out.bytes.append(request_line);
  out.bytes.append("\r\n");
  std::size_t taken = 0;
  std::optional<std::string_view> host_value, content_length;
  bool chunked = false, transfer_encoding_seen = false;
  std::uint64_t declared_length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (taken >= kMaxHeaderLines || line.size() > kMaxHeaderLine) return fail("浏览器 HTTP 代理请求头数量或长度超过安全上限");
    ++taken;
    // A folded line continues the header before it, and recipients differ in how they join the
    // two. Refusing it keeps one line equal to one header.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return fail("浏览器 HTTP 代理请求包含折叠响应头");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("浏览器 HTTP 代理请求头格式无效");
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!is_http_token(name) || has_control(value, true)) return fail("浏览器 HTTP 代理请求头格式无效");
    std::string lname;
    for (char c : name) lname.push_back(lower(c));
    bool keep = true;
    if (lname == "host") {
      // With two Host headers, the one compared with the target might not be the one the upstream
      // obeys.
      if (host_value) return fail("浏览器 HTTP 代理请求包含重复 Host 头");
      host_value = value;
    } else if (lname == "proxy-status" || lname == "proxy-authenticate" || lname == "proxy-authorization") {
      // Refused rather than dropped, so the Proxy-Authorization written below is the only one in
      // the request.
      return fail("浏览器不得向本地 HTTP 代理网关提交代理控制信息");
    } else if (tunnel && (lname == "content-length" || lname == "transfer-encoding" || lname == "expect" ||
                          lname == "trailer" || lname == "te" || lname == "upgrade")) {
      return fail("浏览器 CONNECT 请求不得声明请求体或协议升级头");
    } else if (lname == "content-length") {
      if (content_length) return fail("浏览器 HTTP 代理请求包含重复 Content-Length");
      std::string_view digits = trim_spaces_and_tabs(value);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("浏览器 HTTP 代理请求 Content-Length 无效");
      std::uint64_t n = 0;
      for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d cannot wrap. 18446744073709551615 is accepted.
        // One more ends in 6, where the bound is 1844674407370955160, and the held
        // 1844674407370955161 is already over it.
        if (n > (UINT64_MAX - d) / 10) return fail("浏览器 HTTP 代理请求 Content-Length 超出范围");
        n = n * 10 + d;
      }
      content_length = value;
      declared_length = n;
    } else if (lname == "transfer-encoding") {
      // Only one header with the single coding "chunked" is taken, so "gzip, chunked" is refused.
      if (transfer_encoding_seen || !equals_ignoring_case(trim_spaces_and_tabs(value), "chunked"))
        return fail("浏览器 HTTP 代理请求 Transfer-Encoding 无效");
      transfer_encoding_seen = chunked = true;
    } else if (lname == "upgrade") {
      return fail("浏览器普通 HTTP 代理请求不支持协议升级");
    } else if (lname == "te" || lname == "keep-alive") {
      // These describe the browser's link to this gateway, not the next one, so they are left out
      // without an error.
      keep = false;
    } else if (lname == "connection" || lname == "proxy-connection") {
      // The value is checked and then dropped, because the gateway writes its own close headers
      // below.
      if (!is_close_or_keep_alive_list(value)) return fail("浏览器 HTTP 代理连接控制头无效");
      keep = false;
    }
    if (keep) {
      out.bytes.append(line);
      out.bytes.append("\r\n");
    }
  }
  if (!host_value || !host_header_matches_target(method, target, *host_value))
    return fail("浏览器 HTTP 代理请求 Host 与目标不一致");
  // With both framings present, two readers could place the end of the body differently.
  if (content_length && chunked) return fail("浏览器 HTTP 代理请求体成帧方式冲突");
  // Without a Content-Length the declared length is 0, so any byte after the head is refused.
  // Fewer bytes than declared are fine, as the relay carries the rest.
  if (!tunnel && !chunked && body_prefix.size() > declared_length)
    return fail("浏览器 HTTP 代理请求包含超出 Content-Length 的数据");
  out.bytes.append("Proxy-Authorization: ");
  out.bytes.append(authorization_value.bytes());
  out.bytes.append("\r\n");
  // The relay copies later browser bytes unchecked and without credentials, so each connection is
  // meant for one request. Asking the upstream to close after its reply upholds that. A tunnel
  // must stay open and gets neither header.
  if (!tunnel) out.bytes.append("Connection: close\r\nProxy-Connection: close\r\n");
  out.bytes.append("\r\n");
  out.bytes.append(body_prefix);
  return out;
}

Result<int> check_connect_reply_head(std::string_view head) {
  if (head.size() > kHeadLimit) return fail("HTTP 代理上游响应头超过安全上限");
  if (!is_valid_utf8(head)) return fail("HTTP 代理上游响应头不是有效 UTF-8");
  auto lines = split_lines(head);
  if (head.empty()) return fail("HTTP 代理上游状态行缺失");
  std::string_view status_line = lines.front();
  // With no space, substr takes the whole line, so a bare "HTTP/1.1" is reported as a missing
  // status code. A missing reason phrase is accepted, as in "HTTP/1.1 200".
  std::size_t first = status_line.find(' ');
  std::string_view version = status_line.substr(0, first);
  if (version.empty()) return fail("HTTP 代理上游协议版本缺失");
  if (first == std::string_view::npos) return fail("HTTP 代理上游状态码缺失");
  std::string_view rest = status_line.substr(first + 1);
  std::size_t second = rest.find(' ');
  std::string_view code = rest.substr(0, second);
  std::optional<std::string_view> reason;
  if (second != std::string_view::npos) reason = rest.substr(second + 1);
  // HTTP/1.0 replies are as good as HTTP/1.1 ones here: common proxies answer a tunnel request with them.
  bool version_ok = version == "HTTP/1.1" || version == "HTTP/1.0";
  bool code_ok = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!version_ok || !code_ok || (reason && has_control(*reason, true))) return fail("HTTP 代理上游状态行无效");
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::size_t taken = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (taken >= kMaxHeaderLines || line.size() > kMaxHeaderLine) return fail("HTTP 代理上游响应头数量或长度超过安全上限");
    ++taken;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return fail("HTTP 代理上游响应包含折叠头");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("HTTP 代理上游响应头格式无效");
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!is_http_token(name) || has_control(value, true)) return fail("HTTP 代理上游响应头格式无效");
    // The reply is passed on to the browser, so an upstream that echoes this header would hand it
    // the credential.
    if (equals_ignoring_case(name, "proxy-authorization")) return fail("HTTP 代理上游不得在响应中反射认证信息");
    // After a successful CONNECT the bytes behind the head belong to the tunnel, so a declared
    // body would contradict that. Other statuses may carry one.
    if (status >= 200 && status <= 299 &&
        (equals_ignoring_case(name, "content-length") || equals_ignoring_case(name, "transfer-encoding")))
      return fail("HTTP 代理 CONNECT 成功响应不得声明响应体成帧");
  }
  return status;
}

Result<LoopbackProxyGateway> start_http_proxy_gateway(UpstreamAddressSnapshot snapshot, SecretBytes user_name,
                                                      SecretBytes password, PeerProcessPredicate predicate,
                                                      GatewayTimings timings, std::optional<TlsUpstream> tls) {
  // Checked first, so unusable credentials fail before anything is built or any gateway starts.
  if (!credentials_acceptable(user_name, password)) return fail(kCredentialRule);
  // The routine outlives this call and serves many connections, so what it reads sits behind
  // shared pointers that live as long as any copy of it.
  auto credentials = std::make_shared<Credentials>();
  credentials->authorization = proxy_authorization_value(user_name, password);
  // From here on only the encoded value is needed, so both originals are wiped before the gateway
  // starts.
  user_name.wipe();
  password.wipe();
  auto shared_tls = std::make_shared<const std::optional<TlsUpstream>>(std::move(tls));
  auto routine = [credentials, shared_tls](UniqueFd browser, GatewayShared& shared) {
    return run_http_proxy_connection(std::move(browser), shared, *credentials, *shared_tls);
  };
  return loopback_gateway::start_loopback_gateway(loopback_gateway::GatewayKind::Http, std::move(snapshot),
                                                  std::move(predicate), std::move(routine), timings);
}

Result<LoopbackProxyGateway> start_https_proxy_gateway(UpstreamAddressSnapshot snapshot, std::string_view host,
                                                       SecretBytes user_name, SecretBytes password,
                                                       PeerProcessPredicate predicate, GatewayTimings timings) {
  std::string name(host);
  // A URL writes an IPv6 host as "[::1]", but inet_pton and the certificate check expect "::1".
  if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  TlsUpstream tls;
  // The address test comes first because is_dns_name refuses IPv4 text for its numeric last label.
  // Anything that is neither could not be matched against a certificate.
  tls.server_name_is_address = is_ip_literal(name);
  if (!tls.server_name_is_address && !is_dns_name(name)) return fail("HTTPS 代理主机名无法用于 TLS 证书校验");
  tls.server_name = name;
  auto config = std::make_shared<TlsClientConfig>();
  config->context = SSL_CTX_new(TLS_client_method());
  // The system's trusted roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR, which is how tests add theirs.
  if (!config->context || SSL_CTX_set_default_verify_paths(config->context) != 1) {
    ERR_clear_error();
    return fail("无法初始化 Windows HTTPS 代理证书校验");
  }
  // An OpenSSL client does not insist on a valid chain by default. With this set and no callback
  // to overrule it, a failed check ends the handshake, including the name check set for each
  // connection.
  SSL_CTX_set_verify(config->context, SSL_VERIFY_PEER, nullptr);
  // Makes OpenSSL wipe its own copy of decrypted data after handing it over.
  SSL_CTX_set_options(config->context, SSL_OP_CLEANSE_PLAINTEXT);
  tls.config = std::move(config);
  // From here the path is the same as for plain HTTP; the filled `tls` is what makes each
  // connection add the TLS layer.
  return start_http_proxy_gateway(std::move(snapshot), std::move(user_name), std::move(password),
                                  std::move(predicate), timings, std::move(tls));
}

}  // namespace dovevid::http_proxy_gateway
