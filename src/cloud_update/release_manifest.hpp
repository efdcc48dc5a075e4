#pragma once
// Signed release manifests of the update server: a minisign signature (pre-hashed Ed25519 only) by the
// built-in update key over a Base64 payload, which is a twelve-member ReleaseManifest; and the kernel rules
// a catalogue item must meet on top of that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::cloud_update {

struct ReleaseManifest {
  std::uint8_t formatVersion = 0;
  std::string kind;
  std::string version;
  std::string channel;
  std::string platform;
  std::string notes;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint64_t> expandedBytes;
  std::optional<std::string> signingPublicKeySpkiSha256;
  std::optional<std::string> signatureSha256;
  std::optional<std::string> minimumClientVersion;
};

inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

// The built-in update public key (Base64 of a minisign public-key file). The shipped program only has the
// compiled-in value; dovevid-devcmd and the test binaries may put another trust anchor in its place.
std::string update_public_key();
void set_update_public_key_for_tools(std::string key);

// The update server's origin: DOVEVID_UPDATE_ORIGIN, else the compiled-in one; "https://host[:port]" only.
Result<std::string> update_origin();

// The signature and the manifest's form; kernel rules are check_kernel_release_manifest's.
Result<ReleaseManifest> verify_signed_release_manifest(const Json& envelope);
// A catalogue item as a kernel release: signed, in range, for this client, at its managed address, with the
// digest of its package signature document.
Result<ReleaseManifest> check_kernel_release_manifest(const Json& item);

// MAJOR.MINOR.PATCH[-pre][+build]; none when `text` is not one.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Negative, zero or positive as `a` orders below, equal to or above `b`.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace dovevid::cloud_update
