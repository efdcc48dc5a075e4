#pragma once
// TLS trust for every libcurl handle of the program: the system store, plus OpenSSL's SSL_CERT_FILE and
// SSL_CERT_DIR when they are set. OpenSSL honours them for its own default paths, but libcurl passes its
// compiled-in bundle explicitly and so would ignore them; this sets them on the handle (for the server and
// for an HTTPS proxy alike). Certificate checking itself is never switched off.
#include <curl/curl.h>

#include <cstdlib>

namespace dovevid::platform {

inline void apply_curl_tls_trust(CURL* handle) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, dir);
  }
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

}  // namespace dovevid::platform
