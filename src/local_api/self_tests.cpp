/*
 * Exercises the local HTTP API over real loopback sockets, once with a single health request
 * checked strictly and once with waves of connections sent at two small test servers. A run binds
 * a listener on a port the system picks, hands it to a server thread, plays the client in the same
 * process, joins the server and checks the answers. The servers accept a fixed number of
 * connections, so the client side must open exactly that many. Barriers hold admitted requests
 * open until the others are decided, which makes the accepted and refused counts exact.
 */
#include "local_api/self_tests.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "api_clients/fixtures.hpp"
#include "api_clients/request_gate.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "local_api/http.hpp"
#include "local_api/state.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/tree.hpp"

namespace dovevid::local_api {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Both tests compare the answer's header with this text byte for byte, so a change of policy in
// the response writer has to be repeated here.
constexpr std::string_view kSecurityPolicy = "default-src 'none'; frame-ancestors 'none'";
// 65536 bytes. The readers let one byte more through, so an answer of exactly this size passes and
// one of 65537 is refused.
constexpr std::size_t kAnswerLimit = 64 * 1024;

// A thread whose result is taken when it is joined. One the caller gives up on is detached, so an early
// failure never waits for a thread that may block for a long time.
template <class T>
class Task {
 public:
  // The slot is allocated before the thread starts and is shared with it, so the Task can be moved
  // or dropped while the body still runs. A thread that can't be created comes back as a failure,
  // not as an exception.
  static Result<Task> start(std::function<T()> body) {
    Task task;
    task.slot_ = std::make_shared<std::optional<T>>();
    try {
      task.thread_ = std::thread([slot = task.slot_, body = std::move(body)] {
        try {
          *slot = body();
        } catch (...) {
          // A fault leaves the slot empty; the joiner reports it.
        }
      });
    } catch (const std::exception&) {
      return fail("failed to spawn thread");
    }
    return task;
  }
  // Leaves the task without a thread; start() fills it in. join() needs a task that came from
  // start() and hasn't been joined.
  Task() = default;
  Task(Task&&) noexcept = default;
  // Assigning over a std::thread that is still joinable terminates the process, so tasks can be
  // move-constructed, as in a vector, but not overwritten.
  Task& operator=(Task&&) = delete;
  // Destroying a joinable std::thread would terminate the process. A detached body may outlive the
  // function that started it, so bodies must capture by value or shared pointer, not by reference
  // to the caller's locals.
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }
  // None when the body ended by a fault.
  std::optional<T> join() {
    // The join orders the body's write to the slot before the read below, so the slot needs no
    // lock. The value is moved out, and a second join() would throw because the thread is no
    // longer joinable.
    thread_.join();
    return std::move(*slot_);
  }

 private:
  std::shared_ptr<std::optional<T>> slot_;
  std::thread thread_;
};

// The body of a task that owns a descriptor (std::function wants a copyable callable).
template <class F>
auto owning(pf::UniqueFd fd, F body) {
  // The descriptor sits behind a shared pointer so that the closure can be copied, and the call
  // moves it out to the body. The closure is therefore good for one call, which is how often a
  // Task runs it.
  return [fd = std::make_shared<pf::UniqueFd>(std::move(fd)), body = std::move(body)]() mutable {
    return body(std::move(*fd));
  };
}

// Takes whole seconds and writes `error` only on failure. A limit of zero would switch the timeout
// off, since that is what a zero timeval means for these socket options.
bool set_timeout(int fd, int option, std::chrono::seconds limit, int& error) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0) return true;
  error = errno;
  return false;
}

// Waits for one connection. A signal that interrupts the wait leads to another try; other errors
// go back to the caller as errno values.
pf::SysResult<pf::UniqueFd> accept_blocking(int listener) {
  while (true) {
    auto accepted = pf::accept_connection(listener);
    if (accepted) return std::move(accepted->socket);
    if (accepted.error() != EINTR) return std::unexpected(accepted.error());
  }
}

// Writes everything on a blocking socket; a send that takes nothing is a failure.
pf::SysStatus send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take just part of the bytes, so the view is advanced by what was taken.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the whole
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // Without this a send that takes nothing would loop forever, as the view would not shrink.
    if (n == 0) return std::unexpected(EPIPE);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until the peer closes, at most `cap` + 1 bytes (so the caller can tell an answer that is too long).
pf::SysResult<std::string> read_to_end(int fd, std::size_t cap) {
  std::string out;
  char buffer[4096];
  while (out.size() <= cap) {
    // The loop condition keeps this at 1 or more, so a recv() result of 0 does mean that the peer
    // closed. With cap 65536 and 65536 bytes already read, it asks for min(4096, 1) = 1 byte, and
    // if that arrives the loop ends with 65537.
    const std::size_t want = std::min(sizeof buffer, cap + 1 - out.size());
    ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout also ends here, as EAGAIN, and the bytes read so far are dropped.
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Accepts ASCII digits and nothing else: no sign, no spaces, not empty. Leading zeros pass within
// the 20 characters, which is the length of the largest 64-bit value.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 makes the bound 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Returns at least one element, even for empty text, so callers may use front() unchecked.
// "a\r\nb" gives "a" and "b"; a lone "\n" doesn't split. The views point into `text` and must not
// outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

// The match is exact, including case, so a name has to be given in the form the header parser
// stores. The pointer is null when the header is absent and otherwise lives as long as the map.
const std::string* header_of(const std::map<std::string, std::string>& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

bool header_is(const std::map<std::string, std::string>& headers, const char* name, std::string_view value) {
  const std::string* found = header_of(headers, name);
  return found && *found == value;
}

// A missing ID counts as invalid, just like one that doesn't parse as a UUID.
bool request_id_header_valid(const std::map<std::string, std::string>& headers) {
  const std::string* id = header_of(headers, "x-request-id");
  return id && parse_uuid_text(*id).has_value();
}

// The object and string checks come first because get_ref throws on a value of another type; a
// wrong shape is simply a mismatch here.
bool body_text_is(const json& body, const char* member, std::string_view value) {
  if (!body.is_object()) return false;
  auto it = body.find(member);
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Leaves the response's default status code in place; the waves count this answer as a 200.
LocalApiResponse status_ok() {
  LocalApiResponse response;
  response.body = json{{"status", "ok"}};
  return response;
}

}  // namespace

// ----- smoke -----

bool rate_limit_header_matches(std::string_view value) { return value == std::to_string(kRequestsPerMinute); }

Json smoke_report_to_json(const LocalApiSmokeReport& r) {
  Json out = Json::object();
  out["generatedAt"] = r.generated_at;
  out["appVersion"] = r.app_version;
  out["endpoint"] = r.endpoint;
  out["statusCode"] = r.status_code;
  out["responseStatus"] = r.response_status;
  out["requestIdValid"] = r.request_id_valid;
  out["versionHeaderValid"] = r.version_header_valid;
  out["rateLimitHeaderValid"] = r.rate_limit_header_valid;
  out["cacheControlValid"] = r.cache_control_valid;
  out["contentSecurityPolicyValid"] = r.content_security_policy_valid;
  return out;
}

// Serves exactly one connection and returns. On a failure it returns before writing, so the
// connection closes and the client sees an answer without a header boundary; the reason travels
// back through the thread's result.
Status serve_smoke_health_request(pf::UniqueFd listener) {
  auto connection = accept_blocking(listener.get());
  if (!connection) return fail("本地 API 冒烟服务未能接收请求：" + os_error_text(connection.error()));
  const int fd = connection->get();
  int error = 0;
  if (!set_timeout(fd, SO_RCVTIMEO, 5s, error)) return fail("本地 API 冒烟读取超时设置失败：" + os_error_text(error));
  if (!set_timeout(fd, SO_SNDTIMEO, 5s, error)) return fail("本地 API 冒烟写入超时设置失败：" + os_error_text(error));
  // One deadline covers both reading the request and writing the answer, so a slow request leaves
  // less time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto read = read_local_api_request(fd, deadline);
  if (auto* failure = std::get_if<RequestReadError>(&read)) {
    switch (failure->kind) {
      case RequestReadErrorKind::BadRequest: return fail("本地 API 冒烟请求无效：" + failure->message);
      case RequestReadErrorKind::ReadFailed: return fail("本地 API 冒烟请求传输失败：" + failure->message);
      case RequestReadErrorKind::TooLarge: return fail("本地 API 冒烟请求超限");
    }
  }
  // Relies on the switch having returned for the error it saw. An error kind without a case would
  // make std::get throw, and the caller would report an abnormal thread exit.
  const LocalApiRequest& request = std::get<LocalApiRequest>(read);
  auto target = TRY(parse_request_target(request.target));
  // The request has to be a plain GET of /health with no query and no body, a loopback Host and no
  // Origin header. The Host pointer is tested before it is used, as it may be null.
  const bool passes = request.method == "GET" && target.path == "/health" && !target.query && request.body.empty() &&
                      request.header("host") && is_loopback_host(request.header("host")) && !request.header("origin");
  if (!passes) return fail("本地 API 冒烟请求没有通过真实协议门禁");
  LocalApiResponse response;
  // The client checks `status` and `version` against the same constant used here, so these two
  // members have to stay strings under these names.
  response.body = json{{"app", "Dovevid"}, {"status", "ok"}, {"version", std::string(config::kAppVersion)}};
  write_local_api_response(fd, response, deadline);
  // The client reads until end of stream, so ending the sending side is what lets it finish.
  pf::shutdown_sending(fd);
  return ok();
}

// Checks run from the outside in: header boundary, status line, headers, body length, JSON, then
// the values. The first one that fails decides the message.
Result<LocalApiSmokeReport> validate_smoke_response(std::string_view response, std::string_view endpoint) {
  const std::size_t boundary = response.size() > 3 ? response.find("\r\n\r\n") : std::string_view::npos;
  if (boundary == std::string_view::npos) return fail("本地 API 冒烟响应缺少头部边界");
  const std::string_view head = response.substr(0, boundary);
  // The boundary is four bytes long and was found whole, so this offset is at most the response's
  // size and the body may be empty.
  const std::string_view body = response.substr(boundary + 4);
  if (!is_valid_utf8(head)) return fail("本地 API 冒烟响应头不是 UTF-8");
  std::vector<std::string_view> lines = split_lines(head);
  // The whole status line is compared, so a different reason phrase fails even with code 200.
  if (lines.front() != "HTTP/1.1 200 OK") return fail("本地 API 冒烟响应状态异常：" + std::string(lines.front()));
  lines.erase(lines.begin());
  auto headers = parse_request_headers(lines);
  if (!headers) return fail("本地 API 冒烟响应头无效：" + headers.error());
  const std::string* length = header_of(*headers, "content-length");
  if (!length) return fail("本地 API 冒烟响应缺少 Content-Length");
  auto declared = plain_decimal(*length);
  if (!declared) return fail("本地 API 冒烟 Content-Length 无效");
  // Catches a body cut short as well as extra bytes after it: 40 declared with 38 or 42 received
  // both fail.
  if (*declared != body.size()) return fail("本地 API 冒烟响应体长度不一致");
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fail("本地 API 冒烟响应 JSON 无效");
  // The chain stops at the first false term, so the rate-limit header is known to exist before it
  // is dereferenced.
  const bool all_hold = body_text_is(parsed, "status", "ok") && body_text_is(parsed, "version", config::kAppVersion) &&
                        request_id_header_valid(*headers) &&
                        header_is(*headers, "x-dovevid-version", config::kAppVersion) &&
                        header_of(*headers, "x-ratelimit-limit") &&
                        rate_limit_header_matches(*header_of(*headers, "x-ratelimit-limit")) &&
                        header_is(*headers, "cache-control", "no-store") &&
                        header_is(*headers, "content-security-policy", kSecurityPolicy);
  if (!all_hold) return fail("本地 API 冒烟响应没有通过版本、请求 ID 或安全头校验");
  LocalApiSmokeReport report;
  report.generated_at = format_rfc3339(now_utc());
  report.app_version = std::string(config::kAppVersion);
  report.endpoint = std::string(endpoint);
  report.status_code = 200;
  report.response_status = "ok";
  // Reaching this point means the combined check above held, so a returned report has these flags
  // set; a failed check gives an error, not a report with a false flag.
  report.request_id_valid = report.version_header_valid = report.rate_limit_header_valid = true;
  report.cache_control_valid = report.content_security_policy_valid = true;
  return report;
}

// Runs server and client in one process. The socket already listens before the server thread
// starts, so the client may connect at once and wait in the backlog until the thread accepts.
Result<LocalApiSmokeReport> run_local_api_smoke_test() {
  auto listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, 0));
  if (!listener) return fail("无法绑定本地 API 冒烟端口：" + os_error_text(listener.error()));
  // Binding to port 0 lets the system choose a free port, which has to be read back for the URL,
  // the Host header and the connection.
  auto address = pf::local_address_of(listener->get());
  if (!address) return fail("无法读取本地 API 冒烟端口：" + os_error_text(address.error()));
  const std::string endpoint = "http://" + address->text() + "/health";
  auto server = TRY(Task<Status>::start(owning(std::move(*listener), serve_smoke_health_request)));

  auto client = pf::connect_tcp(*address, 5s);
  if (!client) return fail("无法连接本地 API 冒烟端口：" + os_error_text(client.error()));
  int error = 0;
  if (!set_timeout(client->get(), SO_RCVTIMEO, 5s, error))
    return fail("本地 API 冒烟客户端超时设置失败：" + os_error_text(error));
  // The Host value is the loopback address with its port, which the server's gate requires.
  // Connection: close matches a server that ends the stream after one answer.
  const std::string request = "GET /health HTTP/1.1\r\nHost: " + address->text() + "\r\nConnection: close\r\n\r\n";
  if (auto sent = send_all(client->get(), request); !sent)
    return fail("无法发送本地 API 冒烟请求：" + os_error_text(sent.error()));
  // The answer is small; a peer that sends more than 64 KiB is not the server under test.
  auto answer = read_to_end(client->get(), kAnswerLimit);
  if (!answer) return fail("无法读取本地 API 冒烟响应：" + os_error_text(answer.error()));
  if (answer->size() > kAnswerLimit) return fail("无法读取本地 API 冒烟响应：响应超过 64 KiB");
  // An empty optional means the thread's body threw; a filled one holds the server's own Status.
  // That Status is examined before the answer, so the server's reason is reported instead of the
  // vaguer parse error it would cause.
  auto served = server.join();
  if (!served) return fail("本地 API 冒烟服务线程异常退出");
  TRY(*served);
  return validate_smoke_response(*answer, endpoint);
}

// ----- transport stress -----

Json transport_stress_report_to_json(const LocalApiTransportStressReport& r) {
  Json out = Json::object();
  out["appVersion"] = r.app_version;
  out["globalWaveConnections"] = r.global_wave_connections;
  out["globalConnectionsAccepted"] = r.global_connections_accepted;
  out["globalConnectionsRejected"] = r.global_connections_rejected;
  out["clients"] = r.clients;
  out["clientWaveConnections"] = r.client_wave_connections;
  out["clientConcurrencyAccepted"] = r.client_concurrency_accepted;
  out["clientConcurrencyRejected"] = r.client_concurrency_rejected;
  out["rateAcceptedBeforeLimit"] = r.rate_accepted_before_limit;
  out["rateRejected"] = r.rate_rejected;
  out["unauthorizedRejected"] = r.unauthorized_rejected;
  out["originRejected"] = r.origin_rejected;
  out["invalidHostRejected"] = r.invalid_host_rejected;
  out["truncatedRequestsRejected"] = r.truncated_requests_rejected;
  out["abruptDisconnectsCompleted"] = r.abrupt_disconnects_completed;
  out["retryAfterConsistent"] = r.retry_after_consistent;
  out["requestIdsUnique"] = r.request_ids_unique;
  out["securityHeadersValid"] = r.security_headers_valid;
  out["serverThreadsJoined"] = r.server_threads_joined;
  out["temporaryDataCleaned"] = r.temporary_data_cleaned;
  // The key differs from the field name elapsed_ms; readers of the JSON look for durationMs.
  out["durationMs"] = r.elapsed_ms;
  return out;
}

// Applies the same framing checks as the smoke validator but accepts any status code, because
// refusals are results that the waves count.
Result<StressOutcome> parse_stress_response(std::string_view response) {
  if (response.size() > kAnswerLimit) return fail("API 传输压力响应超过 64 KiB");
  const std::size_t boundary = response.size() > 3 ? response.find("\r\n\r\n") : std::string_view::npos;
  if (boundary == std::string_view::npos) return fail("API 传输压力响应缺少头部边界");
  const std::string_view head = response.substr(0, boundary);
  const std::string_view body = response.substr(boundary + 4);
  if (!is_valid_utf8(head)) return fail("API 传输压力响应头不是 UTF-8");
  std::vector<std::string_view> lines = split_lines(head);
  std::vector<std::string_view> pieces;
  // Splits the status line on runs of spaces and tabs. "HTTP/1.1 429 Too Many Requests" gives five
  // pieces; at least three are needed, so a line without a reason phrase is refused.
  for (std::string_view rest = lines.front(); !rest.empty();) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    pieces.push_back(rest.substr(0, end));
    // What remains begins with the separator, which the next pass skips. At the end of the line it
    // becomes empty and the loop stops.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (pieces.size() < 3 || pieces[0] != "HTTP/1.1") return fail("API 传输压力响应状态行无效");
  auto code = plain_decimal(pieces[1]);
  // Keeps the narrowing to 16 bits at the return from changing the value.
  if (!code || *code > 65535) return fail("API 传输压力响应状态码无效");
  lines.erase(lines.begin());
  auto headers = parse_request_headers(lines);
  if (!headers) return fail("API 传输压力响应头无效：" + headers.error());
  const std::string* length = header_of(*headers, "content-length");
  if (!length) return fail("API 传输压力响应缺少 Content-Length");
  auto declared = plain_decimal(*length);
  if (!declared) return fail("API 传输压力响应 Content-Length 无效");
  if (*declared != body.size()) return fail("API 传输压力响应体长度不一致");
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fail("API 传输压力响应 JSON 无效");
  return StressOutcome{static_cast<std::uint16_t>(*code), std::move(*headers), std::move(parsed)};
}

// One bad answer fails the whole set, refusals included. An empty set would pass, so the caller's
// exact counts are what prove that answers were collected.
bool stress_security_headers_valid(const std::vector<StressOutcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(), [](const StressOutcome& o) {
    return !o.headers.empty() && request_id_header_valid(o.headers) &&
           header_is(o.headers, "x-dovevid-version", config::kAppVersion) &&
           header_is(o.headers, "x-ratelimit-limit", std::to_string(kRequestsPerMinute)) &&
           header_is(o.headers, "cache-control", "no-store") &&
           header_is(o.headers, "content-security-policy", kSecurityPolicy);
  });
}

// Looks just at the 429 answers, including those the overload responders send in the global wave,
// so they too must carry both the body member and the header.
bool stress_retry_after_consistent(const std::vector<StressOutcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(), [](const StressOutcome& o) {
    if (o.status != 429) return true;
    if (!o.body.is_object() || !o.body.contains("retryAfterSeconds")) return false;
    const json& seconds = o.body["retryAfterSeconds"];
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed.
    // Refusing negatives here keeps the later unsigned read from wrapping; fractions and strings
    // fail the integer test.
    if (!seconds.is_number_integer() || (seconds.is_number_integer() && !seconds.is_number_unsigned() && seconds.get<std::int64_t>() < 0))
      return false;
    const std::string* header = header_of(o.headers, "retry-after");
    if (!header) return false;
    auto value = parse_plus_decimal(*header);
    // Body and header must name the same number of seconds, from 1 to 60: a body of 37 with header
    // "37" passes, while 37 with "38", or 0 with "0", fails.
    return value && *value == seconds.get<std::uint64_t>() && *value >= 1 && *value <= 60;
  });
}

// Answers without an ID are skipped, so a uniqueness test on this list wouldn't notice them;
// stress_security_headers_valid is the check that does.
std::vector<std::string> collect_stress_request_ids(const std::vector<StressOutcome>& outcomes) {
  std::vector<std::string> ids;
  for (const StressOutcome& o : outcomes)
    if (const std::string* id = header_of(o.headers, "x-request-id")) ids.push_back(*id);
  return ids;
}

namespace {

using Barrier = std::barrier<>;
// Used as header text and not connected to. Names under .invalid are reserved and don't resolve.
constexpr std::string_view kForeignHost = "stress.example.invalid";

// ----- the two test servers -----

void hold_global_wave_worker(pf::UniqueFd connection, std::shared_ptr<std::atomic<std::uint64_t>> held,
                             std::shared_ptr<Barrier> release) {
  // A timeout that can't be set is ignored, because leaving early would keep this worker from the
  // barrier and block the rest of the wave.
  int ignored = 0;
  (void)set_timeout(connection.get(), SO_RCVTIMEO, 15s, ignored);
  (void)set_timeout(connection.get(), SO_SNDTIMEO, 15s, ignored);
  // The outcome of the read is ignored too: this wave measures how many connections are held, not
  // what they ask for.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  (void)read_local_api_request(connection.get(), deadline);
  // Keeps the worker slot taken until the server thread has accepted the whole wave.
  release->arrive_and_wait();
  // Takes a fresh deadline, as the wait at the barrier may have used up the one for reading.
  write_local_api_response(connection.get(), status_ok(), std::chrono::steady_clock::now() + 15s);
  pf::shutdown_sending(connection.get());
  // Closes the socket before the slot is given back, so a free slot means that its connection has
  // gone.
  connection = pf::UniqueFd();
  held->fetch_sub(1);
}

// Accepts the wave on one thread and sorts connections as they come: the first `worker_limit` get
// a worker that holds its slot, the rest get an overload answer. With 64 connections and a limit
// of 32, that makes 32 of each.
Status serve_global_connection_wave(pf::UniqueFd listener, std::uint64_t connections, std::uint64_t worker_limit) {
  auto held = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto overload = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The parties are the held workers plus this thread, 33 for a limit of 32. Fewer connections
  // than `worker_limit` would leave the barrier waiting for good.
  auto release = std::make_shared<Barrier>(static_cast<std::ptrdiff_t>(worker_limit + 1));
  std::vector<Task<bool>> threads;
  for (std::uint64_t i = 0; i < connections; ++i) {
    auto connection = accept_blocking(listener.get());
    if (!connection) return fail("API 全局连接压力服务接收失败：" + os_error_text(connection.error()));
    // The slot is taken here, before the worker thread exists, so the decision follows the order
    // of acceptance and not thread scheduling. No worker slot comes back while connections are
    // still being accepted.
    if (try_take_slot(*held, worker_limit)) {
      threads.push_back(TRY(Task<bool>::start(owning(std::move(*connection), [held, release](pf::UniqueFd c) {
        hold_global_wave_worker(std::move(c), held, release);
        return true;
      }))));
    } else if (try_take_slot(*overload, kMaxOverloadResponders)) {
      threads.push_back(TRY(Task<bool>::start(owning(std::move(*connection), [overload](pf::UniqueFd c) {
        answer_overloaded_connection(std::move(c));
        overload->fetch_sub(1);
        return true;
      }))));
    } else {
      return fail("API 全局连接压力过载响应池超限");
    }
  }
  // Lets the held workers answer now that the last connection has been sorted. Joining before this
  // would deadlock.
  release->arrive_and_wait();
  for (auto& thread : threads)
    if (!thread.join()) return fail("API 全局连接压力工作线程异常退出");
  // The joins above mean that the workers have finished, so a count other than zero is a slot that
  // was taken and not returned.
  if (held->load() != 0 || overload->load() != 0) return fail("API 全局连接许可未完全释放");
  return ok();
}

// Checks run in a fixed order: readable request, Host, Origin, request shape, token, then
// admission. The waves depend on it, since a request refused at an earlier step doesn't reach the
// client's limits.
void handle_client_transport_request(pf::UniqueFd connection, const fs::path& clients,
                                     const std::shared_ptr<api_clients::ApiClientRuntimeMap>& gate,
                                     const std::shared_ptr<Barrier>& concurrency) {
  const int fd = connection.get();
  int ignored = 0;
  (void)set_timeout(fd, SO_RCVTIMEO, 15s, ignored);
  (void)set_timeout(fd, SO_SNDTIMEO, 15s, ignored);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Writes the answer and ends the sending side so the client's read can finish. It shares the
  // deadline with the read, so time spent at the barrier counts against it.
  auto answer = [&](const LocalApiResponse& response) {
    write_local_api_response(fd, response, deadline);
    pf::shutdown_sending(fd);
  };
  auto read = read_local_api_request(fd, deadline);
  if (auto* failure = std::get_if<RequestReadError>(&read)) {
    // With the transport broken there is nobody to answer, so the connection is just closed.
    if (failure->kind == RequestReadErrorKind::ReadFailed) return;
    answer(failure->kind == RequestReadErrorKind::TooLarge ? error_response(413, "request too large")
                                                           : error_response(400, failure->message));
    return;
  }
  const LocalApiRequest& request = std::get<LocalApiRequest>(read);
  if (!is_loopback_host(request.header("host"))) return answer(error_response(403, "invalid host"));
  if (request.header("origin")) return answer(error_response(403, "browser origins are not allowed"));
  if (request.method != "GET" || request.target != "/stress" || !request.body.empty())
    return answer(error_response(400, "invalid stress request"));
  std::string token;
  // The scheme is matched exactly, including case and its space, seven characters in total.
  // Otherwise the token keeps its initial value and the authorizer decides.
  if (const std::string* authorization = request.header("authorization");
      authorization && authorization->size() >= 7 && authorization->starts_with("Bearer "))
    token = authorization->substr(7);
  auto outcome = api_clients::authorize_persistent_client(clients, token, "read");
  // Only the Principal case goes on, which is what makes the dereference of outcome.principal
  // below valid. Kinds not listed are answered with 401.
  switch (outcome.kind) {
    case api_access::ApiAuthKind::Principal: break;
    case api_access::ApiAuthKind::Forbidden:
      return answer(error_response(403, "session scope does not allow this operation"));
    case api_access::ApiAuthKind::Error: return answer(error_response(500, outcome.message));
    default: return answer(error_response(401, "unauthorized"));
  }
  const std::string* wave = request.header("x-stress-wave");
  const bool in_concurrency_wave = wave && *wave == "concurrency";
  auto admission = api_clients::admit_persistent_client_request(gate, *outcome.principal);
  if (admission.kind == api_clients::AdmissionKind::Failed) return answer(error_response(500, admission.message));
  // Every request of the concurrency wave is decided before any of them is answered, so each admitted one
  // still holds its slot while the others are decided.
  if (in_concurrency_wave) concurrency->arrive_and_wait();
  if (admission.kind == api_clients::AdmissionKind::Refused) {
    LocalApiResponse refused = error_response(429, "client request limit exceeded");
    // stress_retry_after_consistent later compares this member with the answer's Retry-After
    // header.
    refused.body["retryAfterSeconds"] = admission.retry_after_seconds;
    return answer(refused);
  }
  // The permit is released after the answer has been written, so a request counts against its
  // client's concurrency until then. A request may also come without a permit, hence the test.
  answer(status_ok());
  if (admission.permit) admission.permit->release();
}

// Gives each accepted connection a thread of its own and joins them once `connections` have
// arrived. `barrier_size` must equal the number of concurrency-wave requests that reach the
// barrier, or those workers wait.
Status serve_client_transport_wave(pf::UniqueFd listener, std::uint64_t connections, const fs::path& clients,
                                   std::shared_ptr<api_clients::ApiClientRuntimeMap> gate, std::size_t barrier_size) {
  auto concurrency = std::make_shared<Barrier>(static_cast<std::ptrdiff_t>(barrier_size));
  std::vector<Task<bool>> workers;
  for (std::uint64_t i = 0; i < connections; ++i) {
    auto connection = accept_blocking(listener.get());
    if (!connection) return fail("API 客户端传输压力服务接收失败：" + os_error_text(connection.error()));
    // The path is copied and the gate and barrier are shared, so workers detached by an early
    // return don't refer to this function's locals.
    workers.push_back(TRY(Task<bool>::start(owning(std::move(*connection), [clients, gate, concurrency](pf::UniqueFd c) {
      handle_client_transport_request(std::move(c), clients, gate, concurrency);
      return true;
    }))));
  }
  for (auto& worker : workers)
    if (!worker.join()) return fail("API 客户端传输压力工作线程异常退出");
  return ok();
}

// ----- the stress client -----

std::atomic<std::uint64_t> g_connect_attempts{0};

// These errors mean that local buffers or ports have run short for the moment, which a burst of
// connections can cause. Others, such as a refused connection, are reported at once.
bool retryable_connect_error(int error) { return error == ENOBUFS || error == EADDRINUSE || error == EADDRNOTAVAIL; }

pf::SysResult<pf::UniqueFd> connect_stress_port(const pf::SocketAddress& address) {
  // Spreads simultaneous retries over 0 to 35 ms in steps of 5. A counter value of 9 gives 9 % 8 =
  // 1, so 5 ms.
  const auto jitter = std::chrono::milliseconds((g_connect_attempts.fetch_add(1) % 8) * 5);
  auto connected = pf::connect_tcp(address, 15s);
  // Retries up to 8 times with growing pauses of 25, 50 and so on to 200 ms. Those add up to 900
  // ms, or 1180 ms with the largest jitter, besides the time spent connecting.
  for (int retry = 1; retry <= 8 && !connected && retryable_connect_error(connected.error()); ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * retry) + jitter);
    connected = pf::connect_tcp(address, 15s);
  }
  return connected;
}

Result<pf::UniqueFd> send_stress_request(const pf::SocketAddress& address, std::string_view request) {
  auto connection = connect_stress_port(address);
  if (!connection) return fail("无法连接 API 传输压力端口：" + os_error_text(connection.error()));
  int error = 0;
  if (!set_timeout(connection->get(), SO_RCVTIMEO, 15s, error))
    return fail("无法设置 API 传输压力读取超时：" + os_error_text(error));
  if (!set_timeout(connection->get(), SO_SNDTIMEO, 15s, error))
    return fail("无法设置 API 传输压力写入超时：" + os_error_text(error));
  if (auto sent = send_all(connection->get(), request); !sent)
    return fail("无法发送 API 传输压力请求：" + os_error_text(sent.error()));
  // Ending the write side tells the server that no more bytes will come, so a truncated request is
  // noticed right away and not at the read timeout. The socket stays open for reading the answer.
  if (::shutdown(connection->get(), SHUT_WR) != 0) return fail("无法结束 API 传输压力请求写入：" + os_error_text(errno));
  return std::move(*connection);
}

// Takes the socket over, so it closes on return. An answer above the limit arrives one byte too
// long and is refused by the parser.
Result<StressOutcome> read_stress_response(pf::UniqueFd connection) {
  auto answer = read_to_end(connection.get(), kAnswerLimit);
  if (!answer) return fail("无法读取 API 传输压力响应：" + os_error_text(answer.error()));
  return parse_stress_response(*answer);
}

Result<StressOutcome> exchange_stress_request(const pf::SocketAddress& address, std::string_view request) {
  return read_stress_response(TRY(send_stress_request(address, request)));
}

// `extra` is pasted between header lines, so it must be empty or consist of whole lines ending in
// CRLF. `host` is just header text; the connection's address is chosen separately, which the
// foreign-host requests make use of.
std::string build_stress_get_request(const std::string& host, std::string_view token, std::string_view extra) {
  return "GET /stress HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + std::string(token) + "\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n";
}

// One party of a wave sent all at once: every member sends and ends its sending before any reads an answer.
Result<StressOutcome> run_wave_client(const pf::SocketAddress& address, const std::string& request,
                                      const std::shared_ptr<Barrier>& start, const std::shared_ptr<Barrier>& sent) {
  // The main thread is a party as well, so no client starts before the last one has been created.
  start->arrive_and_wait();
  auto connection = send_stress_request(address, request);
  // Arrives even when sending failed and looks at the error afterwards; returning first would
  // leave the other clients waiting at this barrier.
  sent->arrive_and_wait();
  if (!connection) return fail(connection.error());
  return read_stress_response(std::move(*connection));
}

struct BoundListener {
  pf::UniqueFd listener;
  pf::SocketAddress address;
};
// Both messages are prefixes to which the system's error text is appended. The address is read
// back after binding because port 0 leaves the choice of port to the system.
Result<BoundListener> bind_stress_listener(std::string_view bind_message, std::string_view address_message) {
  auto listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, 0));
  if (!listener) return fail(std::string(bind_message) + os_error_text(listener.error()));
  auto address = pf::local_address_of(listener->get());
  if (!address) return fail(std::string(address_message) + os_error_text(address.error()));
  return BoundListener{std::move(*listener), *address};
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Runs the global wave against one server, then the remaining waves against a second. Failures
// return at once and leave the running threads detached; removing `run_dir` is the caller's task.
Result<LocalApiTransportStressReport> run_transport_stress_waves(const fs::path& run_dir,
                                                                 std::chrono::steady_clock::time_point started) {
  // Collects the parsed answers of both servers, 64 from the first and 128 from the second, for
  // the header, retry and ID checks at the end.
  std::vector<StressOutcome> outcomes;

  // The global wave: 64 connections at once against 32 held workers and the overload responders.
  {
    auto bound = TRY(bind_stress_listener("无法绑定 API 全局连接压力端口：", "无法读取 API 全局连接压力端口："));
    auto server = TRY(Task<Status>::start(owning(std::move(bound.listener), [](pf::UniqueFd l) {
      return serve_global_connection_wave(std::move(l), 64, kMaxWorkers);
    })));
    // 65 parties are the 64 clients plus this thread, which opens the start; `sent` has the 64
    // clients alone.
    auto start = std::make_shared<Barrier>(65);
    auto sent = std::make_shared<Barrier>(64);
    const std::string request =
        "GET /stress HTTP/1.1\r\nHost: " + bound.address.text() + "\r\nConnection: close\r\n\r\n";
    std::vector<Task<Result<StressOutcome>>> clients;
    for (int i = 0; i < 64; ++i) {
      clients.push_back(TRY(Task<Result<StressOutcome>>::start([address = bound.address, request, start, sent] {
        auto outcome = run_wave_client(address, request, start, sent);
        return outcome ? outcome : Result<StressOutcome>(fail("API 全局并发波次失败：" + outcome.error()));
      })));
    }
    start->arrive_and_wait();
    for (auto& client : clients) {
      auto outcome = client.join();
      if (!outcome) return fail("API 全局连接压力客户端线程异常退出");
      outcomes.push_back(TRY(std::move(*outcome)));
    }
    auto served = server.join();
    if (!served) return fail("API 全局连接压力服务线程异常退出");
    TRY(*served);
    // Just the global wave's answers are in the vector at this point, so it can be counted whole.
    const auto accepted = std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return o.status == 200; });
    const auto refused = std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return o.status == 429; });
    if (accepted != 32 || refused != 32) return fail("API 全局连接上限出现超发、静默断连或误拒绝");
  }

  // The client waves, against a server that authenticates persistent clients of a store of its own.
  const fs::path clients_dir = run_dir / "clients";
  const std::vector<std::string> tokens = TRY(api_clients::prepare_transport_stress_clients(clients_dir));
  auto bound = TRY(bind_stress_listener("无法绑定 API 客户端传输压力端口：", "无法读取 API 客户端传输压力端口："));
  const std::string host = bound.address.text();
  auto gate = std::make_shared<api_clients::ApiClientRuntimeMap>();
  // 144 is the sum of what follows: 32 concurrent, 64 within the rate, 4 over it, 4 with a bad
  // token, 4 with an Origin, 4 with a foreign Host, 16 truncated and 16 interrupted. Change a wave
  // and this number must change with it, or the server's join waits. The last argument is the
  // barrier size, the 32 concurrent requests.
  auto server = TRY(Task<Status>::start(owning(std::move(bound.listener), [clients_dir, gate](pf::UniqueFd l) {
    return serve_client_transport_wave(std::move(l), 144, clients_dir, gate, 32);
  })));

  // `accepted` runs on into the rate wave, where 16 + 64 gives the 80 checked at the end.
  std::uint64_t accepted = 0, refused_concurrency = 0;
  {
    auto start = std::make_shared<Barrier>(33);
    auto sent = std::make_shared<Barrier>(32);
    std::vector<Task<Result<StressOutcome>>> clients;
    // Four tokens with eight requests each make the 32 parties that both barriers expect; another
    // number of tokens would break the counts.
    for (const std::string& token : tokens)
      for (int i = 0; i < 8; ++i) {
        const std::string request = build_stress_get_request(host, token, "X-Stress-Wave: concurrency\r\n");
        clients.push_back(TRY(Task<Result<StressOutcome>>::start([address = bound.address, request, start, sent] {
          auto outcome = run_wave_client(address, request, start, sent);
          return outcome ? outcome : Result<StressOutcome>(fail("API 客户端并发波次失败：" + outcome.error()));
        })));
      }
    start->arrive_and_wait();
    for (auto& client : clients) {
      auto outcome = client.join();
      if (!outcome) return fail("API 客户端并发传输线程异常退出");
      StressOutcome answer = TRY(std::move(*outcome));
      if (answer.status == 200) ++accepted;
      else if (answer.status == 429) ++refused_concurrency;
      else return fail("API 客户端并发传输返回意外状态");
      outcomes.push_back(std::move(answer));
    }
    // An even split admits four of the eight requests per token, but the test compares the totals,
    // not the share of a single token.
    if (accepted != 16 || refused_concurrency != 16) return fail("API 客户端真实传输并发门禁出现超发或误拒绝");
  }

  // Sends one request at a time, so concurrency stays low and the rate limit is what gets tested.
  for (const std::string& token : tokens)
    for (int i = 0; i < 16; ++i) {
      StressOutcome answer = TRY(exchange_stress_request(bound.address, build_stress_get_request(host, token, "")));
      if (answer.status != 200) return fail("API 客户端真实传输速率窗口提前拒绝");
      ++accepted;
      outcomes.push_back(std::move(answer));
    }
  std::uint64_t refused_rate = 0;
  // One more request per token has to be refused. This must come straight after the loop above,
  // while the earlier requests still count against the clients.
  for (const std::string& token : tokens) {
    StressOutcome answer = TRY(exchange_stress_request(bound.address, build_stress_get_request(host, token, "")));
    if (answer.status != 429) return fail("API 客户端真实传输速率窗口未在边界拒绝");
    ++refused_rate;
    outcomes.push_back(std::move(answer));
  }
  // Sends requests one by one and counts those with the expected status. Another status isn't an
  // error here; it leaves the count short, which the comparison after the join reports. A
  // transport failure ends the run at once.
  auto count_wave = [&](int requests, int status, auto request_of) -> Result<std::uint64_t> {
    std::uint64_t counted = 0;
    for (int i = 0; i < requests; ++i) {
      StressOutcome answer = TRY(exchange_stress_request(bound.address, request_of(i)));
      if (answer.status == status) ++counted;
      outcomes.push_back(std::move(answer));
    }
    return counted;
  };
  const std::string foreign(kForeignHost);
  const std::uint64_t unauthorized =
      TRY(count_wave(4, 401, [&](int) { return build_stress_get_request(host, "qvc_invalid", ""); }));
  // The tokens are valid but have just used up their rate, so a 403 instead of a 429 shows that
  // the Origin check comes before admission. The index rotates through the tokens.
  const std::uint64_t origin = TRY(count_wave(4, 403, [&](int i) {
    return build_stress_get_request(host, tokens[static_cast<std::size_t>(i) % tokens.size()],
                                    "Origin: https://" + foreign + "\r\n");
  }));
  // The connection still goes to the loopback address; the foreign name appears in the Host header
  // alone.
  const std::uint64_t invalid_host = TRY(count_wave(4, 403, [&](int i) {
    return build_stress_get_request(foreign, tokens[static_cast<std::size_t>(i) % tokens.size()], "");
  }));
  // Announces ten body bytes and sends none. The closed write side then ends the request early,
  // and the server has to answer 400.
  const std::uint64_t truncated = TRY(count_wave(16, 400, [&](int) {
    return "POST /stress HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
  }));
  // These requests break off inside a header name and add nothing to `outcomes`. The counter
  // records the sends; the join below shows that the server got past them.
  std::uint64_t interrupts = 0;
  for (int i = 0; i < 16; ++i) {
    auto connection = connect_stress_port(bound.address);
    if (!connection) return fail("无法连接 API 中断压力端口：" + os_error_text(connection.error()));
    if (auto sent = send_all(connection->get(), "GET /stress HTTP/1.1\r\nHost"); !sent)
      return fail("无法发送 API 中断压力请求：" + os_error_text(sent.error()));
    ++interrupts;  // closed here without a shutdown and without reading
  }
  // Returns once the server has accepted its 144 connections and their workers have ended, so no
  // worker is still using the client store when the caller removes it.
  auto served = server.join();
  if (!served) return fail("API 客户端传输压力服务线程异常退出");
  TRY(*served);
  if (unauthorized != 4 || origin != 4 || invalid_host != 4 || truncated != 16 || accepted != 80 || refused_rate != 4 ||
      interrupts != 16)
    return fail("API 真实传输压力状态计数不一致");
  const std::vector<std::string> ids = collect_stress_request_ids(outcomes);
  // A set drops duplicates, so equal sizes mean that no ID was repeated, across both servers.
  const bool unique = std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
  if (!stress_retry_after_consistent(outcomes) || !stress_security_headers_valid(outcomes) || !unique)
    return fail("API 真实传输压力响应头、重试语义或请求 ID 不一致");

  // The fixed numbers can be written down because the checks above returned a failure for any
  // other count. Keep them in step with those checks. Whether temporary data was removed is filled
  // in by the caller.
  LocalApiTransportStressReport report;
  report.elapsed_ms = elapsed_ms_since(started);
  report.app_version = std::string(config::kAppVersion);
  report.global_wave_connections = 64;
  report.global_connections_accepted = 32;
  report.global_connections_rejected = 32;
  report.clients = 4;
  report.client_wave_connections = 32;
  report.client_concurrency_accepted = 16;
  report.client_concurrency_rejected = 16;
  report.rate_accepted_before_limit = 80;
  report.rate_rejected = 4;
  report.unauthorized_rejected = 4;
  report.origin_rejected = 4;
  report.invalid_host_rejected = 4;
  report.truncated_requests_rejected = 16;
  report.abrupt_disconnects_completed = 16;
  report.retry_after_consistent = report.request_ids_unique = report.security_headers_valid = true;
  report.server_threads_joined = true;
  return report;
}

std::mutex g_stress_gate;

}  // namespace

Result<LocalApiTransportStressReport> run_local_api_transport_stress_test(const fs::path& root) {
  // Runs in one process never overlap (the soak runs one per round).
  std::lock_guard gate(g_stress_gate);
  // Taken after the lock, so waiting for another run isn't counted in the duration.
  const auto started = std::chrono::steady_clock::now();
  TRY(api_clients::check_safe_test_root(
      root, {"无法创建 API 传输压力根目录：{}", "无法读取 API 传输压力根目录：{}", "API 传输压力根目录不是安全的普通目录"}));
  const fs::path run_dir =
      TRY(api_clients::make_one_time_folder(root, "local-api-transport-stress-", "无法创建 API 传输压力目录：{}"));
  // The result is kept and not returned on failure, so the folder is removed whichever way the
  // waves end.
  auto waves = run_transport_stress_waves(run_dir, started);
  std::optional<std::string> removal;
  if (auto removed = pf::remove_tree_no_follow(run_dir); !removed)
    removal = "无法清理 API 传输压力隔离目录：" + os_error_text(removed.error());
  // When both the waves and the removal fail, the two messages are joined, so neither hides the
  // other.
  if (!waves && removal) return fail(waves.error() + "；" + *removal);
  if (!waves) return fail(waves.error());
  if (removal) return fail(*removal);
  struct stat info{};
  // A stat() that succeeds means that the path still exists although the removal reported success.
  if (::stat(run_dir.c_str(), &info) == 0) return fail("API 传输压力临时目录未完成清理");
  waves->temporary_data_cleaned = true;
  // Replaces the earlier figure so that the duration includes the removal.
  waves->elapsed_ms = elapsed_ms_since(started);
  return std::move(*waves);
}

}  // namespace dovevid::local_api
