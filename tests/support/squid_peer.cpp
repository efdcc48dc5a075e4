/*
 * Runs a squid from a configuration written into its own folder, and clears away the shared memory
 * it leaves behind. The constructor makes the password file if a user is given, then writes the
 * configuration, then starts the process, in that order because each step reads what the one
 * before wrote. process_ is null if the password step failed or after a stop, so the methods that
 * use it check it first.
 */
#include "support/squid_peer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace dovevid::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// squid accepts only letters and digits in a service name.
std::string fresh_service_name() {
  // The pid separates test programs running at once, the counter the peers within one: process
  // 4321 makes dvtest4321n0, then dvtest4321n1.
  static std::atomic<unsigned> counter{0};
  return "dvtest" + std::to_string(getpid()) + "n" + std::to_string(counter.fetch_add(1));
}

}  // namespace

SquidPeer::SquidPeer(const std::filesystem::path& folder, std::uint16_t port, const std::string& user,
                     const std::string& password)
    : folder_(folder), service_(fresh_service_name()) {
  std::filesystem::create_directories(folder_);
  std::string f = folder_.string();
  std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\n" +
                     "pid_filename " + f + "/squid.pid\n" +
                     "cache_log " + f + "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n" +
                     "coredump_dir " + f + "\nnetdb_filename none\nshutdown_lifetime 0 seconds\n" +
                     // The ICMP helper outlives a killed squid and adds nothing to a proxy test.
                     "pinger_enable off\n";
  if (!user.empty()) {
    std::string passwords = f + "/passwords";
    // basic_ncsa_auth reads the default (apr1 MD5) form, not bcrypt.
    std::string htpasswd = "/usr/bin/htpasswd -b -c '" + passwords + "' '" + user + "' '" + password + "' >/dev/null 2>&1";
    if (std::system(htpasswd.c_str()) != 0) return;
    // squid applies the first http_access line that matches, so the closing deny catches whoever
    // the allow did not.
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords + "\n"
            "auth_param basic children 2\n"
            "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n";
  } else {
    conf += "http_access allow localhost\nhttp_access deny all\n";
  }
  // The temporary stream closes at the end of this statement, so the whole configuration is
  // written before squid starts.
  std::ofstream(folder_ / "squid.conf", std::ios::binary) << conf;
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/squid", "-N", "-n", service_, "-f", (folder_ / "squid.conf").string()},
      (folder_ / "squid.out").string());
}

SquidPeer::~SquidPeer() { stop(); }

std::optional<std::uint16_t> SquidPeer::listening_port(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  return process_->listening_port(limit);
}

std::string SquidPeer::log() const { return read_all(folder_ / "squid.out") + read_all(folder_ / "cache.log"); }

void SquidPeer::stop() {
  if (process_) process_->stop();
  process_.reset();
  // The segments are named after the service: "<service>-cf__metadata.shm" and its siblings.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/dev/shm", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A separate error code keeps one failed removal from ending the loop, which stops on ec.
    std::error_code removed;
    // The dash matters: without it, stopping dvtest4321n1 would also remove the segments of
    // dvtest4321n10.
    if (name.rfind(service_ + "-", 0) == 0) std::filesystem::remove(it->path(), removed);
  }
}

}  // namespace dovevid::testing
