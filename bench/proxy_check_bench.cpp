// One proxy check through microsocks against the local TLS exit-IP fake, beside a bare libcurl GET through the
// same proxy to the same fake on a new connection, in the same run (target: the check within 1.3x).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.hpp"
#include "platform/loopback_socket.hpp"
#include "proxies/proxy_check.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = dovevid::platform;

using Helper = dovevid::bench::HelperProcess;
using dovevid::bench::free_loopback_port;
using dovevid::bench::wait_for_loopback_port;

// Times an exit-IP check through a local SOCKS proxy next to the same request made directly with
// libcurl. A shared fixture creates a throwaway certificate authority, starts the TLS fake and
// microsocks on loopback ports, and points the process environment at them. It is built on the
// first call of setup(), before either timed loop, and lives until the process exits. If any step
// of it fails, ready stays false and both benchmarks end with an error instead of a figure.
struct Setup {
  std::filesystem::path dir;
  std::uint16_t fake_port = 0, socks_port = 0;
  std::unique_ptr<Helper> fake, socks;
  std::string url, ca;
  bool ready = false;
  Setup() {
    char pattern[] = "/tmp/dovevid-check-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    std::string p = dir.string();
    // Makes a CA and a server certificate signed by it. The subjectAltName extension is needed
    // because the client connects to an IP address and checks the certificate against that entry.
    // The steps are chained with &&, so one failure gives a non-zero status and ends the setup.
    std::string pki = "cd " + p + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=bench-ca >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout s.key "
                      "-out s.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext "
                      "&& openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
                      "-out s.pem >/dev/null 2>&1 && echo '{}' > script.json";
    if (std::system(pki.c_str()) != 0) return;
    fake_port = free_loopback_port();
    socks_port = free_loopback_port();
    fake = std::make_unique<Helper>(std::vector<std::string>{
        "/usr/bin/python3", DOVEVID_SOURCE_DIR "/src/proxies/exit_ip_fake.py", "--cert", p + "/s.pem", "--key",
        p + "/s.key", "--script", p + "/script.json", "--stats", p + "/stats.json", "--port",
        std::to_string(fake_port)});
    socks = std::make_unique<Helper>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
    url = "https://127.0.0.1:" + std::to_string(fake_port) + "/";
    ca = p + "/ca.pem";
    // Both variables have to be set before the first check runs. The bare request does not depend
    // on them: it gets the URL and the CA file as options.
    setenv("DOVEVID_EXIT_IP_LOOKUP_URL", url.c_str(), 1);
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ready = wait_for_loopback_port(fake_port) && wait_for_loopback_port(socks_port);
  }
  ~Setup() {
    // The helpers stop before the folder goes, since the fake was given files inside it.
    fake.reset();
    socks.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Has to return the full byte count, because libcurl treats any other value as a write error and
// fails the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_ProxyCheck(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("fake or microsocks did not start");
  for (auto _ : state) {
    auto r = dovevid::proxies::run_proxy_connection_check({"socks5", "127.0.0.1", s.socks_port, "", ""});
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}

void BM_BareCurlGet(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("fake or microsocks did not start");
  // With socks5h the proxy would resolve host names; the URL holds an IP address, so no lookup is
  // involved.
  std::string proxy = "socks5h://127.0.0.1:" + std::to_string(s.socks_port);
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, s.ca.c_str());
    // Together with the new handle, these two options force a full TCP, SOCKS and TLS handshake in
    // each iteration.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode code = curl_easy_perform(h);
    // Cleaned up before the result is tested, so the error return does not leak the handle.
    curl_easy_cleanup(h);
    if (code != CURLE_OK) return state.SkipWithError(curl_easy_strerror(code));
  }
}

BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProxyCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
