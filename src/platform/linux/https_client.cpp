/*
 * Runs one or more HTTP exchanges side by side on a libcurl multi handle and returns one result
 * per request, in request order. Each request gets a Transfer, which configure fills with options
 * and which libcurl's callbacks then update as the head and body arrive. A callback that wants to
 * stop sets a flag and returns a short count; result_of later turns flags and libcurl's code into
 * an outcome. Another thread may call cancel(), which wakes the polling loop. The requests must
 * stay alive and unchanged until the call returns.
 */
#include "platform/https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/curl_trust.hpp"
#include "platform/https_head_reader.hpp"

namespace dovevid::platform {

namespace {

// Runs the global setup once, however many threads arrive together; later callers wait until it
// has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the locale has no influence. The sizes are compared first because
// std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Strips only spaces and tabs. The result is a view into the caller's text and owns nothing.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Sixteen bytes hold either address family. v6 is written only when the text is an address, so it
// keeps its old value on false.
bool is_ip_literal(const std::string& text, bool* v6 = nullptr) {
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    if (v6) *v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    if (v6) *v6 = true;
    return true;
  }
  return false;
}

bool is_loopback_literal(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, host.c_str(), buffer) == 1) return buffer[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buffer) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buffer, kLoopback, 16) == 0;
  }
  return false;
}

enum class Scheme { Refused, Https, PlainLoopback };

Scheme scheme_of(const HttpsRequest& request) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // With no flags, libcurl does not guess a scheme, so "example.org/x" is refused here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return Scheme::Refused;
  char* scheme = nullptr;
  char* host = nullptr;
  Scheme out = Scheme::Refused;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view s(scheme);
    if (s == "https") out = Scheme::Https;
    else if (s == "http" && request.allow_plain_loopback_http && is_loopback_literal(host)) out = Scheme::PlainLoopback;
  }
  // Both strings belong to libcurl's allocator, and either may still be null here, which curl_free
  // accepts.
  curl_free(scheme);
  curl_free(host);
  return out;
}

// The redirects libcurl follows when it is allowed to (a Location on one of these).
bool followed_status(long status) {
  // 304 is left out: it answers a conditional request and names no new place to go.
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int version_of(CURL* handle) {
  // Stays 0 if the query fails, which ends in the default case and is reported as an unknown
  // version.
  long v = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &v);
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return 10;
    case CURL_HTTP_VERSION_1_1: return 11;
    case CURL_HTTP_VERSION_2_0: return 20;
    case CURL_HTTP_VERSION_3: return 30;
    default: return 0;
  }
}

// The callbacks receive this object's address, so it must not move while its handle is in use;
// copying is disabled and each one lives in its own unique_ptr. The flags are needed because
// libcurl reports every callback abort with the same kind of write error, which doesn't say who
// refused or why.
struct Transfer {
  const HttpsRequest* request = nullptr;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Number of body bytes already handed to libcurl; on_upload continues from here.
  std::size_t upload_at = 0;
  HttpsHeadReader reader{0, 0};
  HttpsHead head;
  bool head_complete = false;
  bool head_too_large = false;
  bool head_refused = false;
  bool body_too_large = false;
  bool piece_refused = false;
  bool setup_failed = false;
  // Set only when libcurl reports the transfer as finished; code has no meaning before that.
  bool done = false;
  CURLcode code = CURLE_OK;
  std::uint64_t body_bytes = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle goes first because libcurl keeps pointers to both lists instead of copying
    // them.
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }
};

// libcurl calls this once per header line, including the status line and the blank line at the
// end. Returning anything other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_complete) return n;  // trailer lines after the body are not part of the judged head
  switch (t.reader.feed(std::string_view(data, n))) {
    case HttpsHeadReader::Step::More: return n;
    case HttpsHeadReader::Step::TooLarge: t.head_too_large = true; return 0;
    case HttpsHeadReader::Step::Blank: break;
  }
  // Stored before the checks below, so if a followed redirect's next hop never answers, the result
  // still carries the headers of the last head received, with head_complete false.
  t.head.headers = t.reader.headers();
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // the interim answer's end; the real head follows
  // A redirect that libcurl will follow isn't the final answer, so it is not judged; the next
  // status line resets the reader. With redirects off, or without a Location, the 3xx answer is
  // itself the head.
  if (t.request->max_redirects > 0 && followed_status(status) && t.head.last("location")) return n;
  t.head.status = status;
  t.head.http_version = version_of(t.handle);
  char* effective = nullptr;
  curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the handle, so it is copied; libcurl may also leave the pointer null.
  t.head.url = effective ? effective : "";
  long redirects = 0;
  curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  t.head.redirects = redirects;
  t.head_complete = true;
  // Judged before any body byte is delivered, so a refusal means that piece is never called.
  if (t.request->on_head && !t.request->on_head(t.head)) {
    t.head_refused = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_complete) return 0;
  // Checked before delivery, and the limit is inclusive. With a limit of 100 and 90 bytes taken, a
  // piece of 10 passes, while one of 11 is refused whole and body_bytes stays at 90.
  if (t.request->body_limit && t.body_bytes + n > *t.request->body_limit) {
    t.body_too_large = true;
    return 0;
  }
  if (t.request->piece && !t.request->piece(std::string_view(data, n))) {
    t.piece_refused = true;
    return 0;
  }
  // Counted only once the receiver has accepted the piece, so a refused one isn't part of the
  // total.
  t.body_bytes += n;
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string& body = t.request->body;
  // Hands out what fits and, at the end, 0, which tells libcurl that the body is finished. A body
  // of 100000 bytes with a buffer of 65536 gives 65536, then 34464, then 0.
  std::size_t n = std::min(size * count, body.size() - t.upload_at);
  std::memcpy(buffer, body.data() + t.upload_at, n);
  t.upload_at += n;
  return n;
}

// Builds libcurl's host:port:address form, for example "example.org:443:[::1]". A host containing
// a separator or white space would change how the entry is split, so it is refused, as is an
// address that is not a literal.
std::optional<std::string> resolve_entry(const HttpsPinnedAddress& pin) {
  bool v6 = false;
  if (pin.host.empty() || pin.host.find_first_of(":[], \t\r\n") != std::string::npos || !is_ip_literal(pin.address, &v6))
    return std::nullopt;
  return pin.host + ":" + std::to_string(pin.port) + ":" + (v6 ? "[" + pin.address + "]" : pin.address);
}

// Every option of a request; false when one could not be set.
bool configure(Transfer& t) {
  const HttpsRequest& r = *t.request;
  CURL* h = t.handle;
  Scheme scheme = scheme_of(r);
  if (scheme == Scheme::Refused) return false;
  for (const auto& line : r.headers) t.headers = curl_slist_append(t.headers, line.c_str());
  // No "Expect: 100-continue" wait before a body: the answer comes when the server has read it.
  t.headers = curl_slist_append(t.headers, "Expect:");
  // One bad pin fails the whole request; dropping it would let the host be looked up in the
  // ordinary way.
  for (const auto& pin : r.pinned) {
    auto entry = resolve_entry(pin);
    if (!entry) return false;
    t.resolve = curl_slist_append(t.resolve, entry->c_str());
  }
  // curl_easy_setopt is variadic and converts nothing, so each value must already have the type
  // the option expects. That is the reason for the L suffixes and the casts to long.
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(h, option, value) == CURLE_OK; };
  // Plain http is open only to a loopback first URL, and redirects may go to https alone. Without
  // SUPPRESS_CONNECT_HEADERS a proxy's reply to CONNECT would reach on_header and be taken for the
  // server's head. Each exchange uses a connection of its own, neither taken from nor left for
  // another. The times are raised to at least 1 because 0 would select libcurl's default connect
  // timeout and switch the stall check off.
  bool ok = set(CURLOPT_URL, r.url.c_str()) &&
            set(CURLOPT_PROTOCOLS_STR, scheme == Scheme::PlainLoopback ? "http,https" : "https") &&
            set(CURLOPT_REDIR_PROTOCOLS_STR, "https") && set(CURLOPT_NOSIGNAL, 1L) &&
            // Always explicit: the chosen proxy with no exceptions, or none at all, so that the *_proxy and
            // no_proxy variables never apply.
            set(CURLOPT_PROXY, r.proxy ? r.proxy->c_str() : "") && set(CURLOPT_NOPROXY, r.proxy ? "" : "*") &&
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_FORBID_REUSE, 1L) &&
            set(CURLOPT_FRESH_CONNECT, 1L) && set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.connect_timeout.count()))) &&
            set(CURLOPT_LOW_SPEED_LIMIT, 1L) &&
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, r.stall_limit.count()))) &&
            set(CURLOPT_BUFFERSIZE, 65536L) && set(CURLOPT_HTTPHEADER, t.headers) &&
            set(CURLOPT_HEADERFUNCTION, &on_header) && set(CURLOPT_HEADERDATA, &t) &&
            set(CURLOPT_WRITEFUNCTION, &on_body) && set(CURLOPT_WRITEDATA, &t) &&
            set(CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  if (ok && r.max_redirects > 0) ok = set(CURLOPT_MAXREDIRS, r.max_redirects);
  // Raised to at least 1 because 0 means no limit to libcurl. Without an overall limit, a slow but
  // steady transfer may run on indefinitely.
  if (ok && r.overall_limit) ok = set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.overall_limit->count())));
  if (ok && t.resolve) ok = set(CURLOPT_RESOLVE, t.resolve);
  if (ok && r.range) {
    // Both ends are inclusive: 0 and 99 give "0-99", which is 100 bytes, and 500 without a last
    // gives "500-", everything from there on. A last below first fails the setup.
    std::string range = std::to_string(r.range->first) + "-" + (r.range->last ? std::to_string(*r.range->last) : "");
    if (r.range->last && *r.range->last < r.range->first) return false;
    ok = set(CURLOPT_RANGE, range.c_str());  // copied by libcurl
  }
  if (!ok) return false;
  switch (r.method) {
    case HttpsMethod::Get: ok = set(CURLOPT_HTTPGET, 1L); break;
    case HttpsMethod::Post:
      // POSTFIELDS keeps the pointer and doesn't copy, so the request's body must outlive the
      // transfer. The explicit size lets the body contain zero bytes.
      ok = set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())) &&
           set(CURLOPT_POSTFIELDS, r.body.data());
      break;
    case HttpsMethod::Put:
      ok = set(CURLOPT_UPLOAD, 1L) && set(CURLOPT_READFUNCTION, &on_upload) && set(CURLOPT_READDATA, &t) &&
           set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      break;
  }
  if (!ok) return false;
  apply_curl_tls_trust(h);
  return true;
}

// Certificate and TLS handshake errors are grouped with refused connections and failed lookups, so
// this value alone doesn't tell them apart.
HttpsFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OK: return HttpsFailure::None;
    case CURLE_OPERATION_TIMEDOUT: return HttpsFailure::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpsFailure::Connect;
    case CURLE_PARTIAL_FILE: return HttpsFailure::Partial;
    default: return HttpsFailure::Other;
  }
}

HttpsResult result_of(Transfer& t, bool cancelled) {
  HttpsResult out;
  // Nothing was sent, so the default-constructed result goes back unchanged.
  if (t.setup_failed) return out;
  out.head_complete = t.head_complete;
  out.head = t.head;
  if (!t.head_complete && t.handle) {
    // The status line may have come without the rest of the head.
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    out.head.status = status;
  }
  out.body_bytes = t.body_bytes;
  out.failure = t.done ? classify(t.code) : HttpsFailure::None;
  // The order matters. A transfer that finished before the cancel keeps its real outcome. The
  // callback flags come before the code because an abort also leaves an error there: an oversized
  // body ends as BodyTooLarge, not ReadFailed. A redirect to a scheme other than https shows up as
  // an unsupported protocol, so with redirects on it counts as RedirectRefused.
  if (!t.done && cancelled) out.outcome = HttpsOutcome::Cancelled;
  else if (t.head_too_large) out.outcome = HttpsOutcome::HeadTooLarge;
  else if (t.head_refused) out.outcome = HttpsOutcome::HeadRefused;
  else if (t.body_too_large) out.outcome = HttpsOutcome::BodyTooLarge;
  else if (t.piece_refused) out.outcome = HttpsOutcome::PieceRefused;
  else if (!t.done) out.outcome = HttpsOutcome::ReadFailed;
  else if (t.code == CURLE_OK && t.head_complete) out.outcome = HttpsOutcome::Complete;
  else if (t.code == CURLE_TOO_MANY_REDIRECTS ||
           (t.code == CURLE_UNSUPPORTED_PROTOCOL && t.request->max_redirects > 0))
    out.outcome = HttpsOutcome::RedirectRefused;
  else if (!t.head_complete) out.outcome = HttpsOutcome::NoAnswer;
  else out.outcome = HttpsOutcome::ReadFailed;
  return out;
}

}  // namespace

// Takes one raw line at a time. "Content-Type: text/html" with its line end adds 25 bytes and
// stores the pair "Content-Type" and "text/html"; Blank means the head is complete.
HttpsHeadReader::Step HttpsHeadReader::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new head: after an interim 1xx answer, or after a redirect that is followed.
    headers_.clear();
    // Counting starts again, so the limits apply to each head by itself and not to a chain of
    // redirects together. The status line counts towards the bytes but not the lines.
    bytes_ = line.size();
    return bytes_ > byte_limit_ ? Step::TooLarge : Step::More;
  }
  bytes_ += line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return Step::Blank;
  // A value "a" followed by the line "  b" becomes "a b". With no earlier header to extend, an
  // indented line is handled like any other.
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // An obsolete folded line continues the previous value.
    headers_.back().second += ' ';
    headers_.back().second += trim_ows(line);
  } else if (auto colon = line.find(':'); colon == std::string_view::npos) {
    // A line without a colon is kept as a name with an empty value, so it still counts towards the
    // line limit.
    headers_.emplace_back(std::string(line), std::string());
  } else {
    headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
  // Both limits are inclusive; only going past one of them is too large.
  return headers_.size() > line_limit_ || bytes_ > byte_limit_ ? Step::TooLarge : Step::More;
}

std::optional<std::string_view> HttpsHead::last(std::string_view name) const {
  // Searches from the back, so the last of several equal names wins. The view points into headers
  // and is valid only while they stay unchanged.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return std::string_view(it->second);
  return std::nullopt;
}

// Keeps a running multi handle where cancel() can wake it, for as long as it runs.
class HttpsWaitRegistration {
 public:
  HttpsWaitRegistration(HttpsCancel* cancel, CURLM* multi) : cancel_(cancel), multi_(multi) {
    if (!cancel_) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    cancel_->waiting_.push_back(multi_);
  }
  // Takes the same lock cancel() holds while waking, so a multi handle can't be destroyed while it
  // is being woken. The registration must therefore end before the handle is cleaned up.
  ~HttpsWaitRegistration() {
    if (!cancel_) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    std::erase(cancel_->waiting_, static_cast<void*>(multi_));
  }
  HttpsWaitRegistration(const HttpsWaitRegistration&) = delete;
  HttpsWaitRegistration& operator=(const HttpsWaitRegistration&) = delete;

 private:
  HttpsCancel* cancel_;
  CURLM* multi_;
};

void HttpsCancel::cancel() {
  // The flag is set before the list is walked. A run that registers too late to be woken still
  // sees the flag before its first poll. Nothing here clears it, so a later exchange given the
  // same object stops at once.
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

std::vector<HttpsResult> https_exchange_all(std::span<const HttpsRequest> requests, HttpsCancel* cancel) {
  init_curl_once();
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (const auto& request : requests) {
    auto t = std::make_unique<Transfer>();
    t->request = &request;
    t->reader = HttpsHeadReader(request.head_line_limit, request.head_byte_limit);
    t->handle = curl_easy_init();
    // A request that can't be set up keeps its place in the list and doesn't stop the others.
    t->setup_failed = !t->handle || !configure(*t);
    transfers.push_back(std::move(t));
  }
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  bool cancelled = false;
  if (!multi) {
    for (auto& t : transfers) t->setup_failed = true;
  } else {
    std::vector<CURL*> added;
    for (auto& t : transfers) {
      if (t->setup_failed) continue;
      if (curl_multi_add_handle(multi.get(), t->handle) != CURLM_OK) {
        t->setup_failed = true;
        continue;
      }
      added.push_back(t->handle);
    }
    {
      HttpsWaitRegistration registration(cancel, multi.get());
      int running = static_cast<int>(added.size());
      while (running > 0) {
        // Checked before any work is done, so an exchange cancelled beforehand opens no
        // connection.
        if (cancel && cancel->cancelled()) {
          cancelled = true;
          break;
        }
        // If the multi handle itself fails, the loop ends and transfers not yet done are reported
        // as ReadFailed, unless a callback flag says more.
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg != CURLMSG_DONE) continue;
          for (auto& t : transfers)
            if (t->handle == message->easy_handle) {
              t->done = true;
              t->code = message->data.result;
            }
        }
        // Polling with nothing left to run could wait out the full second for no reason.
        if (running == 0) break;
        // Sleeps until there is network activity, a timer or a wakeup from cancel(), for at most
        // 1000 ms.
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
    }
    // Handles are detached before anything is destroyed. This also stops transfers still under
    // way, while each Transfer keeps its handle for result_of to query.
    for (CURL* handle : added) curl_multi_remove_handle(multi.get(), handle);
  }
  std::vector<HttpsResult> results;
  for (auto& t : transfers) results.push_back(result_of(*t, cancelled));
  return results;
}

HttpsResult https_exchange(const HttpsRequest& request, HttpsCancel* cancel) {
  // One request always yields one result, even when its setup failed, so front() is valid.
  return std::move(https_exchange_all(std::span<const HttpsRequest>(&request, 1), cancel).front());
}

// Asks only whether libcurl takes the text as a proxy setting; nothing is contacted. The copy
// supplies the terminating zero that a string_view may lack.
bool https_proxy_accepted(std::string_view proxy_url) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
  std::string text(proxy_url);
  return probe && curl_easy_setopt(probe.get(), CURLOPT_PROXY, text.c_str()) == CURLE_OK;
}

}  // namespace dovevid::platform
