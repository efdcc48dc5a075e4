#pragma once
// The TLS exit-IP fake (exit_ip_fake.py) for test binaries: one per binary, since the program reads the lookup
// address once per process. It runs on 127.0.0.1 with a certificate of a test CA (support/test_pki.hpp); the
// test process trusts that CA through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "platform/loopback_socket.hpp"
#include "support/peer_process.hpp"
#include "support/test_env.hpp"
#include "support/test_pki.hpp"

namespace dovevid::proxies {

using namespace std::chrono_literals;

// One fake for the whole binary: the lookup address is read once per process.
class ExitFake : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/dovevid-exit-fake-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    std::string p = dir_.string();
    ASSERT_TRUE(dovevid::testing::make_test_pki(dir_, "IP:127.0.0.1,DNS:proxy.test"));
    script_default();
    process_ = std::make_unique<dovevid::testing::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", DOVEVID_EXIT_IP_FAKE, "--cert", p + "/server.pem", "--key",
                                 p + "/server.key", "--script", p + "/script.json", "--stats", p + "/stats.json"},
        p + "/fake.log");
    auto port = process_->listening_port(10s);
    ASSERT_TRUE(port) << dovevid::testing::read_file(dir_ / "fake.log");
    port_ = *port;
    setenv("DOVEVID_EXIT_IP_LOOKUP_URL", ("https://127.0.0.1:" + std::to_string(port_) + "/").c_str(), 1);
    setenv("SSL_CERT_FILE", (p + "/ca.pem").c_str(), 1);
  }
  void TearDown() override {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void script(const Json& answer) {
    dovevid::testing::write_file(dir_ / "script.tmp", answer.dump());
    std::filesystem::rename(dir_ / "script.tmp", dir_ / "script.json");
  }
  void script_default() { script(Json::object()); }
  Json stats() { return Json::parse(dovevid::testing::read_file(dir_ / "stats.json")); }
  const std::filesystem::path& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<dovevid::testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

inline ExitFake* install_exit_fake() {
  return static_cast<ExitFake*>(::testing::AddGlobalTestEnvironment(new ExitFake));
}

namespace testing {

inline std::uint16_t free_port() {
  auto l = platform::bind_tcp_listener(platform::SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
  return platform::local_address_of(l.get()).value().port;
}

// Response headers for the fake: Content-Type application/json first, unless left out.
inline Json headers(std::vector<std::pair<std::string, std::string>> extra, bool with_type = true) {
  Json h = Json::array();
  if (with_type) h.push_back({"Content-Type", "application/json"});
  for (auto& [k, v] : extra) h.push_back({k, v});
  return h;
}

}  // namespace testing
}  // namespace dovevid::proxies
