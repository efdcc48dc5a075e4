#include "cloud_update/http_get.hpp"

#include "platform/https_client.hpp"

namespace dovevid::cloud_update {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

HttpHead head_of(const platform::HttpsHead& head) {
  HttpHead out;
  out.status = head.status;
  for (const auto& [name, value] : head.headers) out.headers[lower(name)] = value;
  return out;
}

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request) {
  HttpGetResult result;
  HttpHead head;
  // The caller judges the head when the first piece of the body arrives (or at the end of an empty body), not
  // before: an answer that breaks off before its body leaves the caller's files untouched.
  bool judged = false;
  bool head_refused = false;
  auto judge = [&] {
    if (!judged) {
      judged = true;
      head_refused = request.accept_head && !request.accept_head(head);
    }
    return !head_refused;
  };
  platform::HttpsRequest exchange;
  exchange.url = request.url;
  exchange.headers = request.headers;
  exchange.connect_timeout = request.connect_timeout;
  exchange.stall_limit = request.stall_limit;
  exchange.on_head = [&](const platform::HttpsHead& answered) {
    head = head_of(answered);
    return true;
  };
  exchange.piece = [&](std::string_view piece) {
    if (!judge()) return false;
    return !request.piece || request.piece(piece);
  };
  auto answer = platform::https_exchange(exchange);
  result.head = answer.head_complete ? head : head_of(answer.head);
  result.head.status = answer.head.status;
  if (answer.outcome == platform::HttpsOutcome::SetupFailed) {
    result.outcome = HttpOutcome::SetupFailed;
    return result;
  }
  if (answer.outcome == platform::HttpsOutcome::Complete && answer.head.status != 0) (void)judge();  // an empty body
  if (head_refused) result.outcome = HttpOutcome::HeadRefused;
  else if (answer.outcome == platform::HttpsOutcome::PieceRefused) result.outcome = HttpOutcome::PieceRefused;
  else if (answer.head.status == 0) result.outcome = HttpOutcome::NoAnswer;
  else if (answer.outcome != platform::HttpsOutcome::Complete) result.outcome = HttpOutcome::ReadFailed;
  else result.outcome = HttpOutcome::Complete;
  return result;
}

}  // namespace dovevid::cloud_update
