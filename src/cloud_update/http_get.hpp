#pragma once
// One HTTPS GET as the update code needs it, over the program's HTTPS client (platform/https_client.hpp): peer
// and host verified, no redirects followed, https only, no proxy, a connection time-out and a stall limit that
// applies to the wait for the answer and to every read of the body; the body is handed over in pieces of at
// most 64 KiB, after the caller has judged the status and headers.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovevid::cloud_update {

struct HttpHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value of a repeated one
};

struct HttpGetRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds stall_limit{30};
  // Judged once, before the first piece of the body (or at the end of an empty one); false stops there.
  std::function<bool(const HttpHead&)> accept_head;
  // Each piece of the body; false stops the transfer.
  std::function<bool(std::string_view)> piece;
};

enum class HttpOutcome {
  Complete,     // the whole body was read
  SetupFailed,  // the client could not be built
  NoAnswer,     // no status arrived (connection, TLS, time-out)
  HeadRefused,  // accept_head said no
  PieceRefused, // piece said no
  ReadFailed,   // the body broke off
};

struct HttpGetResult {
  HttpOutcome outcome = HttpOutcome::SetupFailed;
  HttpHead head;
};

HttpGetResult http_get(const HttpGetRequest& request);

}  // namespace dovevid::cloud_update
