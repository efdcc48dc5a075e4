// Throughput of the loopback gateways against the bare path in the same run. A terminal upstream stand-in
// serves a body with sendfile; with a handshake it is the upstream of the gateways (it completes the SOCKS5
// user/password handshake, or answers a CONNECT that carries Proxy-Authorization), without one it is the direct
// target. The same client reads through: the direct path (BM_BareDirect), the SOCKS5 gateway, microsocks with
// -u/-P, socat, the HTTP tunnel and the HTTPS tunnel (the stand-in behind TLS), at 1, 10 and 100 concurrent streams and for 1,000 connections of 4 MiB,
// 100 at a time. Also: process CPU per GiB, and the time to identify the owner of a loopback connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "http_proxy_gateway/http_proxy_gateway.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/socket_owner.hpp"
#include "socks5_gateway/socks5_gateway.hpp"

// Setup starts the servers and the entry point for one Path, then run_streams lets worker threads
// call one_stream on its Route until the planned number of connections is done. After any
// handshake, a connection carries an 8-byte count from the client and then that many body bytes
// from StandIn, so both ends must keep to this order. Client threads and StandIn share this
// process, so getrusage covers them, while the CPU time of a spawned Helper comes from /proc. main
// creates the body file and the TLS material before the benchmarks, because the connection threads
// use them.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using dovevid::loopback_gateway::LoopbackProxyGateway;
using dovevid::loopback_gateway::SecretBytes;
using dovevid::platform::SocketAddress;
using dovevid::platform::UniqueFd;
namespace platform = dovevid::platform;

// This is also the exact size of the body file, on which the wrap-around in StandIn::serve relies.
constexpr std::size_t kBodyBytes = 256ull << 20;  // per iteration, split over the streams
constexpr std::size_t kManyBytes = 4ull << 20;

std::filesystem::path body_file() {
  // Written once, in 256 chunks of 1 MiB. The process id in the name keeps concurrent runs apart.
  static std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("dovevid-gateway-bench-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (std::size_t i = 0; i < kBodyBytes; i += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return p;
  }();
  return path;
}

// Never takes more than n bytes from the socket, so the bytes of the next protocol step stay there
// for the next call. A close or an error before n bytes gives false, and out may then hold a part.
bool read_exact(int fd, std::size_t n, std::string* out = nullptr) {
  char buffer[512];
  while (n > 0) {
    ssize_t r = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
    if (r <= 0) return false;
    if (out) out->append(buffer, static_cast<std::size_t>(r));
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// Loops because send may accept only a part. MSG_NOSIGNAL turns a closed peer into a false result
// instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What a StandIn expects on a new connection before the length request.
enum class Handshake { None, Socks5, Connect, TlsConnect };

// The TLS upstream's certificate: self-signed for 127.0.0.1, made once with the openssl tool and trusted
// through SSL_CERT_FILE, as the gateway's TLS client honours it.
struct TlsMaterial {
  std::filesystem::path folder;
  SSL_CTX* server = nullptr;
  // Set only after the certificate, the key and the context are all in place. While it is false,
  // Setup refuses the HTTPS route.
  bool ok = false;
  TlsMaterial() {
    folder = std::filesystem::temp_directory_path() / ("dovevid-gateway-bench-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string f = folder.string();
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + f +
                       "/key.pem -out " + f + "/cert.pem -days 2 -subj /CN=bench-upstream -addext "
                       "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    server = SSL_CTX_new(TLS_server_method());
    if (!server || SSL_CTX_use_certificate_file(server, (f + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(server, (f + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    // A self-signed certificate is its own trust anchor, so this one file is enough to verify the
    // upstream. The last argument replaces a value inherited from the environment.
    setenv("SSL_CERT_FILE", (f + "/cert.pem").c_str(), 1);
    ok = true;
  }
  ~TlsMaterial() {
    if (server) SSL_CTX_free(server);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};
TlsMaterial& tls_material() {
  static TlsMaterial material;
  return material;
}

// Same contract as read_exact, but on decrypted bytes. A result of 0 or less covers both an
// orderly close and an error.
bool ssl_read_exact(SSL* ssl, std::size_t n, std::string* out = nullptr) {
  char buffer[512];
  while (n > 0) {
    int r = SSL_read(ssl, buffer, static_cast<int>(std::min(n, sizeof buffer)));
    if (r <= 0) return false;
    if (out) out->append(buffer, static_cast<std::size_t>(r));
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool ssl_write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int length, so the cap of 1 MiB keeps the cast in range whatever the size
    // of the view.
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The terminal server: per connection, the handshake if any, an 8-byte length request, then the body.
class StandIn {
 public:
  explicit StandIn(Handshake handshake) : handshake_(handshake) {
    // Port 0 lets the system pick a free port, which is read back before the thread starts.
    // address() is therefore valid as soon as the constructor returns.
    listener_ = std::move(platform::bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0), 1024).value());
    address_ = platform::local_address_of(listener_.get()).value();
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // A failed accept ends the loop only during shutdown. Otherwise it is retried, so one
          // aborted connection does not stop the server.
          if (stopping_) return;
          continue;
        }
        // Each connection gets its own thread, so 100 streams are served side by side and the
        // accept loop is never held up by a body.
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~StandIn() {
    // The flag is set before the shutdown because the shutdown makes accept4 fail, and the loop
    // returns only if it then sees the flag. The join waits for that.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const SocketAddress& address() const { return address_; }

 private:
  // The HTTPS upstream: TLS, a CONNECT answered 200, then the body written through TLS.
  void serve_tls(int fd) {
    SSL* ssl = SSL_new(tls_material().server);
    if (!ssl) return;
    // The SSL object does not take over the descriptor. It is closed by the UniqueFd in serve
    // after this method returns.
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
      while (head.find("\r\n\r\n") == std::string::npos)
        if (!ssl_read_exact(ssl, 1, &head)) break;
      std::string request;
      // The loop above also ends when a read fails, so the end of the header is checked again
      // before the answer is sent.
      if (head.find("\r\n\r\n") != std::string::npos &&
          ssl_write_all(ssl, "HTTP/1.1 200 Connection established\r\n\r\n") && ssl_read_exact(ssl, 8, &request)) {
        std::uint64_t n;
        std::memcpy(&n, request.data(), 8);
        // The body comes from memory here, since each byte has to go through SSL_write. The chunk
        // is constant and shared by all connection threads.
        static const std::string chunk(256 * 1024, 'b');
        while (n > 0) {
          std::size_t part = std::min<std::uint64_t>(n, chunk.size());
          if (!ssl_write_all(ssl, std::string_view(chunk.data(), part))) break;
          n -= part;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  void serve(int fd) {
    // Closes the descriptor on every return below, the TLS branch included.
    UniqueFd owned(fd);
    if (handshake_ == Handshake::TlsConnect) return serve_tls(fd);
    if (handshake_ == Handshake::Socks5) {
      std::string auth;
      // The greeting is three bytes: version, a method count of one, and the method. The answer
      // picks method 2, user/password. The two bytes read next are the version of that exchange
      // and the length of the user name.
      if (!read_exact(fd, 3) || !send_all(fd, std::string_view("\x05\x02", 2)) || !read_exact(fd, 2, &auth)) return;
      // Reads the name and one byte more, which is the password length and ends up last in auth.
      // For "alice" auth[1] is 5, so 6 bytes are read, and auth.back() then gives the number of
      // password bytes. The casts keep lengths above 127 from turning negative.
      if (!read_exact(fd, static_cast<unsigned char>(auth[1]) + 1u, &auth)) return;
      if (!read_exact(fd, static_cast<unsigned char>(auth.back()))) return;
      // The credentials are consumed but not compared. The 10 bytes are a CONNECT request with an
      // IPv4 address: 4 of header, 4 of address, 2 of port. The explicit view lengths matter
      // because the replies contain zero bytes.
      if (!send_all(fd, std::string_view("\x01\x00", 2)) || !read_exact(fd, 10)) return;
      // Reports success with a fixed bound address. The requested destination is not dialled: this
      // server sends the body itself.
      if (!send_all(fd, std::string_view("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))) return;
    } else if (handshake_ == Handshake::Connect) {
      std::string head;
      // Reading byte by byte stops exactly at the blank line, so no byte of the length request can
      // be swallowed.
      while (head.find("\r\n\r\n") == std::string::npos)
        if (!read_exact(fd, 1, &head)) return;
      if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    }
    std::string request;
    if (!read_exact(fd, 8, &request)) return;
    std::uint64_t n;
    // The count is in host byte order, which works because client and server run on the same
    // machine. memcpy avoids an unaligned read from the string.
    std::memcpy(&n, request.data(), 8);
    int file = ::open(body_file().c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (n > 0) {
      // Each call is limited to what is left of the file after offset, and offset returns to 0 at
      // the end. A request for 300 MiB would send 256 MiB, wrap, and send the other 44 MiB from
      // the start.
      ssize_t sent = ::sendfile(fd, file, &offset, std::min<std::uint64_t>(n, kBodyBytes - static_cast<std::uint64_t>(offset)));
      if (sent <= 0) break;
      n -= static_cast<std::uint64_t>(sent);
      if (offset >= static_cast<off_t>(kBodyBytes)) offset = 0;
    }
    ::close(file);
    ::shutdown(fd, SHUT_WR);
    // After the half-close, this waits until the client closes its side. Closing with unread input
    // pending could reset the connection and cut off body bytes still on their way.
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  Handshake handshake_;
  UniqueFd listener_;
  SocketAddress address_;
  // Atomic because the destructor writes it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs an external program for as long as the object lives. argv[0] has to be a path, as
// posix_spawn does not search PATH.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which outlive the spawn call. The list has to
    // end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() {
    // pid_ is -1 after a failed spawn, and kill with -1 would signal every process the user may
    // signal. The waitpid reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // utime + stime in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // parsing starts after the last ')'. Skipping two characters leaves field 3 as the first word.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    // i is the field number in the stat line: 14 is user time and 15 system time, both in clock
    // ticks. At 100 ticks per second, 250 ticks give 2.5 s.
    for (int i = 3; i <= 15 && rest >> f; ++i)
      if (i >= 14) ticks += std::stod(f);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

// The listener closes on return, which frees the port for the helper that is started with this
// number.
std::uint16_t free_port() {
  auto l = platform::bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
  return platform::local_address_of(l.get()).value().port;
}

// Polls by connecting, with 10 ms between attempts, so it gives up after at least 5 s of pauses.
bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (platform::connect_tcp(SocketAddress::ipv4({127, 0, 0, 1}, port), 100ms)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

enum class Path { Direct, Socks5Gateway, Microsocks, Socat, HttpTunnel, HttpsTunnel };

// entry is where the client connects, and target_port is the destination it names inside a
// handshake. On the direct path both belong to the same server.
struct Route {
  SocketAddress entry;
  Path path;
  std::uint16_t target_port;
};

// One stream: connect, speak what the path needs, ask for n bytes, read them all.
bool one_stream(const Route& route, std::size_t n) {
  auto s = platform::connect_tcp(route.entry, 5s);
  if (!s) return false;
  int fd = s->get();
  // The SOCKS5 port goes high byte first: 8080 is 0x1F90 and becomes 0x1F, 0x90.
  std::string port{static_cast<char>(route.target_port >> 8), static_cast<char>(route.target_port & 0xff)};
  if (route.path == Path::Socks5Gateway) {
    // Greeting and CONNECT request go out together, and both replies are read as one block: 2
    // bytes for the method and 10 for the connect result. The length 11 is explicit because the
    // literal contains zero bytes.
    if (!send_all(fd, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + port) || !read_exact(fd, 12))
      return false;
  } else if (route.path == Path::Microsocks) {
    if (!send_all(fd, std::string("\x05\x01\x02", 3)) || !read_exact(fd, 2)) return false;
    // The literals are split because a hex escape takes in every hex digit that follows, and the
    // first letters of both words are hex digits. The 13 bytes are the version, then each length
    // with its 5 letters.
    if (!send_all(fd, std::string("\x01\x05""alice\x05""bench", 13)) || !read_exact(fd, 2)) return false;
    if (!send_all(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port) || !read_exact(fd, 10)) return false;
  } else if (route.path == Path::HttpTunnel || route.path == Path::HttpsTunnel) {
    std::string authority = "127.0.0.1:" + std::to_string(route.target_port);
    if (!send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
      if (!read_exact(fd, 1, &head)) return false;
  }
  std::uint64_t want = n;
  if (!send_all(fd, std::string_view(reinterpret_cast<const char*>(&want), 8))) return false;
  // Each worker thread allocates the buffer once and reuses it for all the streams it runs.
  static thread_local std::vector<char> buffer(256 * 1024);
  std::size_t got = 0;
  // A close before n bytes is a failure. On return the socket closes, which ends the drain loop in
  // StandIn::serve.
  while (got < n) {
    ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Given to the gateways as the check on a process id. The benchmark clients are threads of this
// process, so its own id is the one to accept.
bool ours(std::uint32_t pid) { return pid == static_cast<std::uint32_t>(getpid()); }

// Builds the route of a path (and keeps what it needs alive).
struct Setup {
  // Members are destroyed in reverse order: the helper and the gateway go first, then the servers
  // they forward to.
  std::unique_ptr<StandIn> direct, upstream;
  std::optional<LoopbackProxyGateway> gateway;
  std::unique_ptr<Helper> helper;
  Route route;
  bool ok = false;
  explicit Setup(Path path) {
    direct = std::make_unique<StandIn>(Handshake::None);
    // The direct route is the starting point. The other paths replace only entry and keep this
    // target port.
    route = {direct->address(), path, direct->address().port};
    if (path == Path::Socks5Gateway || path == Path::HttpTunnel || path == Path::HttpsTunnel) {
      // Each early return leaves ok false, which run_streams reports as a skipped benchmark.
      if (path == Path::HttpsTunnel && !tls_material().ok) return;
      upstream = std::make_unique<StandIn>(path == Path::Socks5Gateway ? Handshake::Socks5
                                           : path == Path::HttpTunnel  ? Handshake::Connect
                                                                       : Handshake::TlsConnect);
      auto g = path == Path::Socks5Gateway
                   ? dovevid::socks5_gateway::start_socks5_gateway({{upstream->address()}}, SecretBytes::copy_of("alice"),
                                                                   SecretBytes::copy_of("bench"), ours)
               : path == Path::HttpTunnel
                   ? dovevid::http_proxy_gateway::start_http_proxy_gateway(
                         {{upstream->address()}}, SecretBytes::copy_of("alice"), SecretBytes::copy_of("bench"), ours)
                   : dovevid::http_proxy_gateway::start_https_proxy_gateway({{upstream->address()}}, "127.0.0.1",
                                                                            SecretBytes::copy_of("alice"),
                                                                            SecretBytes::copy_of("bench"), ours);
      if (!g) return;
      gateway.emplace(std::move(*g));
      route.entry = gateway->local_address();
    } else if (path == Path::Microsocks || path == Path::Socat) {
      // Both programs take their listening port as an argument, so it has to be chosen before they
      // start.
      std::uint16_t port = free_port();
      std::string target = std::to_string(direct->address().port);
      helper = path == Path::Microsocks
                   ? std::make_unique<Helper>(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                                                       std::to_string(port), "-u", "alice", "-P", "bench"})
                   : std::make_unique<Helper>(std::vector<std::string>{
                         "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024",
                         "TCP:127.0.0.1:" + target});
      if (!wait_for_port(port)) return;
      route.entry = SocketAddress::ipv4({127, 0, 0, 1}, port);
    }
    ok = true;
  }
};

// The route is built once before the timed loop, so starting gateways and helpers is not measured.
// per_stream must not be zero, as it divides total.
void run_streams(benchmark::State& state, Path path, std::size_t streams, std::size_t total, std::size_t per_stream) {
  Setup setup(path);
  if (!setup.ok) {
    state.SkipWithError("the route could not be set up");
    return;
  }
  double cpu = 0, helper_cpu = 0;
  for (auto _ : state) {
    double c0 = self_cpu_seconds(), h0 = setup.helper ? setup.helper->cpu_seconds() : 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    // Division drops remainders: 256 MiB over 100 streams is 2,684,354 bytes each, and dividing
    // back gives 100 connections.
    const std::size_t count = total / per_stream;
    for (std::size_t w = 0; w < streams; ++w)
      workers.emplace_back([&] {
        // next works as a ticket counter: each number goes to one worker, which takes another when
        // its stream is done. With 100 workers and 1,000 connections, about 100 are open at a
        // time.
        while (next.fetch_add(1) < count)
          if (!one_stream(setup.route, per_stream)) failed = true;
      });
    for (auto& t : workers) t.join();
    // Checked after the joins, so no worker is still using the route or these local variables.
    if (failed) state.SkipWithError("a stream failed");
    cpu += self_cpu_seconds() - c0;
    if (setup.helper) helper_cpu += setup.helper->cpu_seconds() - h0;
  }
  // Four iterations of 256 MiB make 1 GiB, so the counter would then equal the summed CPU seconds.
  const double gib = static_cast<double>(total) * static_cast<double>(state.iterations()) / (1ull << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["cpu_s_per_GiB"] = (cpu + helper_cpu) / gib;
}

template <Path P>
void BM_Streams(benchmark::State& state) {
  auto streams = static_cast<std::size_t>(state.range(0));
  run_streams(state, P, streams, kBodyBytes, kBodyBytes / streams);
}
template <Path P>
void BM_Many(benchmark::State& state) {
  run_streams(state, P, 100, 1000 * kManyBytes, kManyBytes);
}

void BM_BareDirect(benchmark::State& s) { BM_Streams<Path::Direct>(s); }
void BM_Socks5Gateway(benchmark::State& s) { BM_Streams<Path::Socks5Gateway>(s); }
void BM_Microsocks(benchmark::State& s) { BM_Streams<Path::Microsocks>(s); }
void BM_Socat(benchmark::State& s) { BM_Streams<Path::Socat>(s); }
void BM_HttpTunnel(benchmark::State& s) { BM_Streams<Path::HttpTunnel>(s); }
// Through TLS to the upstream: the gateway decrypts and copies in user space.
void BM_HttpsTunnel(benchmark::State& s) { BM_Streams<Path::HttpsTunnel>(s); }
// The 1,000-connection runs use argument 1000 so that ratios.py pairs them with the bare one.
void BM_BareDirectMany(benchmark::State& s) { BM_Many<Path::Direct>(s); }
void BM_Socks5GatewayMany(benchmark::State& s) { BM_Many<Path::Socks5Gateway>(s); }
void BM_MicrosocksMany(benchmark::State& s) { BM_Many<Path::Microsocks>(s); }
void BM_SocatMany(benchmark::State& s) { BM_Many<Path::Socat>(s); }

// Wall time is used because the transfer happens in other threads while the benchmark thread waits
// in join.
#define STREAMS(f) BENCHMARK(f)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)
STREAMS(BM_BareDirect);
STREAMS(BM_Socks5Gateway);
STREAMS(BM_Microsocks);
STREAMS(BM_Socat);
STREAMS(BM_HttpTunnel);
STREAMS(BM_HttpsTunnel);
#define MANY(f) BENCHMARK(f)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)
MANY(BM_BareDirectMany);
MANY(BM_Socks5GatewayMany);
MANY(BM_MicrosocksMany);
MANY(BM_SocatMany);

// The owner of 1,000 sequential loopback connections: median and 99th percentile, with the number of the
// user's processes the lookup has to look through.
void BM_IdentifyPeer(benchmark::State& state) {
  auto listener = platform::bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
  auto address = platform::local_address_of(listener.get()).value();
  std::vector<double> times;
  for (auto _ : state) {
    // Emptied per iteration, so the percentiles describe one set of 1,000 lookups.
    times.clear();
    for (int i = 0; i < 1000; ++i) {
      // The connect completes through the listen queue before anything accepts it, so one thread
      // can play both sides.
      auto client = platform::connect_tcp(address, 1s);
      auto accepted = platform::accept_connection(listener.get());
      if (!client || !accepted) {
        state.SkipWithError("no connection");
        return;
      }
      // The clock starts after the connection is accepted, so only the owner lookup is timed.
      auto t0 = std::chrono::steady_clock::now();
      auto peer = platform::identify_loopback_peer(accepted->socket.get());
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!peer) state.SkipWithError("not identified");
    }
  }
  std::sort(times.begin(), times.end());
  std::size_t processes = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::string fd_folder = std::string("/proc/") + e->d_name + "/fd";
      // Names starting with 1 to 9 are process ids. A readable fd folder marks a process whose
      // descriptors this user can inspect.
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && access(fd_folder.c_str(), R_OK) == 0) ++processes;
    }
    closedir(d);
  }
  // In the sorted 1,000 values these are the entries at index 500 and 990.
  state.counters["median_us"] = times[times.size() / 2];
  state.counters["p99_us"] = times[times.size() * 99 / 100];
  state.counters["user_processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_IdentifyPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // sendfile and the socket writes inside OpenSSL have no MSG_NOSIGNAL, so a peer that closes
  // early would otherwise end the process.
  platform::ignore_broken_pipe_signal();
  // Created up front so that the first stream does not also pay for writing 256 MiB.
  body_file();
  tls_material();  // before any thread: it sets SSL_CERT_FILE
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(body_file());
  return 0;
}
