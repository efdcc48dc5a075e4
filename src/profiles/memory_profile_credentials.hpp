#pragma once
// For roll-back tests only: an in-memory stand-in for the keyring that fails on chosen calls, since a real
// keyring cannot be made to fail half-way through an operation. Every other test uses the real Secret Service.
#include <map>
#include <set>
#include <string>

#include "profiles/profile_credentials.hpp"

namespace dovevid::profiles::testing {

struct MemoryProfileCredentials {
  std::map<std::string, std::string> entries;  // account -> secret
  int calls = 0;
  int writes = 0;  // successful writes
  std::set<int> failing_calls;        // 1-based numbers of the calls that fail
  std::set<std::string> unwritable;   // accounts whose writes always fail
  std::set<std::string> undeletable;  // accounts whose deletion always fails
  std::set<std::string> unreadable;   // accounts whose reads always fail

  static MemoryProfileCredentials& instance() {
    static MemoryProfileCredentials store;
    return store;
  }
  static bool next_fails() {
    auto& s = instance();
    return s.failing_calls.contains(++s.calls);
  }
  static platform::CredentialError error() { return {platform::CredentialErrorKind::Failed, "测试故障"}; }

  static std::expected<std::optional<std::string>, platform::CredentialError> read(const std::string& service,
                                                                                   const std::string& account) {
    if (next_fails() || instance().unreadable.contains(account) || service != kProfileCredentialService)
      return std::unexpected(error());
    auto& e = instance().entries;
    auto it = e.find(account);
    if (it == e.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  static std::expected<void, platform::CredentialError> write(const std::string& service, const std::string& account,
                                                              const std::string& secret) {
    if (next_fails() || instance().unwritable.contains(account) || service != kProfileCredentialService)
      return std::unexpected(error());
    instance().entries[account] = secret;
    ++instance().writes;
    return {};
  }
  static std::expected<bool, platform::CredentialError> remove(const std::string& service, const std::string& account) {
    if (next_fails() || instance().undeletable.contains(account) || service != kProfileCredentialService)
      return std::unexpected(error());
    return instance().entries.erase(account) > 0;
  }

  static void install() {
    static const ProfileCredentialBackend backend{&read, &write, &remove};
    instance() = MemoryProfileCredentials{};
    set_profile_credential_backend_for_tests(&backend);
  }
  static void uninstall() { set_profile_credential_backend_for_tests(nullptr); }
};

}  // namespace dovevid::profiles::testing
