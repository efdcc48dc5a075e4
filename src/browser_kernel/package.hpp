#pragma once
// Signed kernel packages: the ZIP archive with its root kernel.json, the package path and manifest rules, the
// tree summary of a manifest, and the detached ECDSA P-256 signature document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "browser_kernel/manifests.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

Result<KernelPackageManifest> read_kernel_zip_manifest(const fs::path& archive);
Result<std::string> validate_kernel_package_path(std::string_view path);
Status validate_kernel_package_manifest(const KernelPackageManifest& manifest);
Result<KernelTreeSummary> summarize_kernel_package_manifest(const KernelPackageManifest& manifest);

// The canonical bytes of a signature document with these members (for writing and for the comparison).
struct ChromiumKernelPackageSignature {
  std::uint8_t formatVersion = 0;
  std::string packageFormat;
  std::string version;
  std::string algorithm;
  std::string archiveSha256;
  std::string publicKeySpkiSha256;
  std::string publicKeySpkiBase64;
  std::string signatureBase64;
};
std::string canonical_signature_document(const ChromiumKernelPackageSignature& document);
// The message an ECDSA signature covers.
std::string kernel_package_signed_message(std::string_view version, std::string_view archive_sha256_hex);

Result<std::string> decode_kernel_signature_base64(std::string_view text, std::size_t min_bytes, std::size_t max_bytes);
Result<VerifiedKernelPackageSignature> verify_kernel_package_signature(std::string_view document,
                                                                       std::string_view expected_version,
                                                                       std::string_view expected_archive_sha256,
                                                                       std::string_view expected_spki_sha256);

struct DetachedSignatureRequest {
  std::string signaturePath;
  std::string expectedSignatureSha256;
  std::string expectedSigningPublicKeySpkiSha256;
  std::string expectedPackageVersion;
};
struct DetachedKernelPackageSignature {
  fs::path path;  // canonical
  VerifiedKernelPackageSignature signature;
};
Result<DetachedKernelPackageSignature> load_detached_kernel_package_signature(const DetachedSignatureRequest& request,
                                                                             const fs::path& canonical_archive,
                                                                             std::string_view archive_sha256);
// None when the folder holds no package-signature.json.
Result<std::optional<VerifiedKernelPackageSignature>> read_installed_package_signature(const fs::path& version_folder,
                                                                                      std::string_view label);

}  // namespace dovevid::browser_kernel
