#pragma once
// The credential store: the desktop's Secret Service through libsecret, one secret per (service, account).
// There is no plain-file fallback. Every call has a time limit, because a locked keyring with a display
// opens a prompt that would otherwise block the caller.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace dovevid::platform {

enum class CredentialErrorKind { Unavailable, TimedOut, Failed };
struct CredentialError {
  CredentialErrorKind kind;
  std::string detail;  // the library's text, for diagnostics; never contains the secret
};

constexpr std::chrono::milliseconds kCredentialTimeout{5000};

// None when no entry exists.
std::expected<std::optional<std::string>, CredentialError> read_credential(
    const std::string& service, const std::string& account, std::chrono::milliseconds timeout = kCredentialTimeout);
std::expected<void, CredentialError> write_credential(const std::string& service, const std::string& account,
                                                      const std::string& secret,
                                                      std::chrono::milliseconds timeout = kCredentialTimeout);
// True when an entry was removed, false when there was none.
std::expected<bool, CredentialError> delete_credential(const std::string& service, const std::string& account,
                                                       std::chrono::milliseconds timeout = kCredentialTimeout);

}  // namespace dovevid::platform
