#include "cloud_update/http_get.hpp"

#include <curl/curl.h>

#include <mutex>

#include "platform/curl_trust.hpp"

namespace dovevid::cloud_update {

namespace {

struct Transfer {
  const HttpGetRequest* request = nullptr;
  HttpHead head;
  bool judged = false;
  bool head_refused = false;
  bool piece_refused = false;
  CURL* handle = nullptr;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();  // a new answer (after an interim one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

bool judge(Transfer& t) {
  if (t.judged) return !t.head_refused;
  t.judged = true;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = status;
  if (t.request->accept_head && !t.request->accept_head(t.head)) t.head_refused = true;
  return !t.head_refused;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!judge(*t)) return 0;
  if (t->request->piece && !t->request->piece(std::string_view(data, n))) {
    t->piece_refused = true;
    return 0;
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request) {
  global_init();
  HttpGetResult result;
  CURL* handle = curl_easy_init();
  if (!handle) return result;
  Transfer t;
  t.request = &request;
  t.handle = handle;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  bool set = curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count())) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 65536L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (set) platform::apply_curl_tls_trust(handle);
  if (!set) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return result;
  }
  CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK && status != 0) (void)judge(t);  // an empty body is judged here
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  result.head = t.head;
  result.head.status = status;
  if (t.head_refused) result.outcome = HttpOutcome::HeadRefused;
  else if (t.piece_refused) result.outcome = HttpOutcome::PieceRefused;
  else if (status == 0) result.outcome = HttpOutcome::NoAnswer;
  else if (code != CURLE_OK) result.outcome = HttpOutcome::ReadFailed;
  else result.outcome = HttpOutcome::Complete;
  return result;
}

}  // namespace dovevid::cloud_update
