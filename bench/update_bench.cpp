// The official kernel download of a 512 MiB package from a loopback HTTPS server, against `curl -o` and
// `sha256sum` of the same file in the same run (each run starts from an empty download folder).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "cloud_update/download.hpp"
#include "cloud_update/release_manifest.hpp"

namespace fs = std::filesystem;
namespace cu = dovevid::cloud_update;

namespace {

int sh(const std::string& command) { return std::system(command.c_str()); }

// Owns the temporary folder and the server process. The one instance is a function static, so its
// destructor runs at process exit, ending the process before its files go.
struct Server {
  fs::path root;
  std::string url;
  cu::ReleaseManifest release;
  // Stays 0 when no pid could be read; the destructor tests for it because kill with pid 0 would
  // signal the benchmark's own process group.
  int pid = 0;
  ~Server() {
    if (pid > 0) ::kill(pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The first call builds everything and later calls return the same server, so both benchmarks
// fetch the same package and neither times the preparation.
Server& server() {
  static Server s = [] {
    Server out;
    std::string pattern = (fs::temp_directory_path() / "dovevid-update-bench-XXXXXX").string();
    out.root = mkdtemp(pattern.data());
    const std::string r = out.root.string();
    sh("cd " + r + " && head -c 536870912 /dev/urandom > package.zip && "
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=bench-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
       "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null");
    // sha256sum prints the 64 hex digits first, so the file name after them is left unread; the
    // zeroed 65th byte ends the string.
    std::FILE* digest = ::popen(("sha256sum " + r + "/package.zip").c_str(), "r");
    char hex[65] = {};
    if (digest && std::fread(hex, 1, 64, digest) == 64) out.release.sha256 = hex;
    if (digest) ::pclose(digest);
    out.release.bytes = fs::file_size(out.root / "package.zip");
    // The route's key must equal the path put into url below, both built from the digest.
    std::ofstream(out.root / "routes.json") << "{\"/downloads/managed/" + out.release.sha256 + ".zip\": {\"file\": \"" + r +
                                                   "/package.zip\"}}";
    // The server runs in the background, so this returns at once; the shell has written pid by
    // then, but port may still be absent.
    sh("python3 " DOVEVID_SOURCE_DIR "/tests/support/update_server.py " + r + " " + r + "/server.pem " + r +
       "/server.key >/dev/null 2>&1 & echo $! > " + r + "/pid");
    // Waits at most 400 * 25 ms = 10 s for the port file.
    for (int i = 0; i < 400 && !fs::exists(out.root / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream port(out.root / "port"), pid(out.root / "pid");
    std::string p;
    port >> p;
    pid >> out.pid;
    out.url = "https://127.0.0.1:" + p + "/downloads/managed/" + out.release.sha256 + ".zip";
    ::setenv("SSL_CERT_FILE", (out.root / "ca.pem").c_str(), 1);
    return out;
  }();
  return s;
}

void BM_DownloadOfficialKernelZip(benchmark::State& state) {
  auto& s = server();
  dovevid::command::AppContext app;
  cu::DownloadOptions options;
  options.resources = s.root / "no-resources";
  for (auto _ : state) {
    // Removed inside the timed loop, so every run starts without an earlier package and the
    // removal counts towards its time.
    fs::remove_all(s.root / "download");
    auto zip = cu::download_official_kernel_zip(app, s.release, s.url, s.root / "download", options);
    if (!zip) state.SkipWithError(zip.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.release.bytes));
}

void BM_BareCurlAndSha256sum(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    fs::remove_all(s.root / "curl");
    fs::create_directories(s.root / "curl");
    const std::string out = (s.root / "curl" / "kernel.zip").string();
    // The && makes a failed download or a failed digest give a non-zero status. curl is given the
    // CA directly.
    if (sh("curl -sS --cacert " + (s.root / "ca.pem").string() + " -o " + out + " " + s.url + " && sha256sum " + out +
           " >/dev/null") != 0)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.release.bytes));
}

// One iteration moves the whole package once. Real time is needed for the comparison, since curl
// and sha256sum run in child processes whose CPU time isn't this process's.
BENCHMARK(BM_DownloadOfficialKernelZip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareCurlAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
