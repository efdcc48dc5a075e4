#pragma once
// The two small documents that describe installed kernels: the ten-field active kernel manifest (active.json,
// previous.json, pins/<label>.json) and the package manifest kernel.json with its file list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::browser_kernel {

struct ChromiumKernelManifest {
  std::uint16_t schemaVersion = 0;
  std::string version;
  std::string executableSha256;
  std::string publisherCertificateSha256;
  std::string archiveSha256;
  std::string packageSignatureSha256;
  std::string signingPublicKeySpkiSha256;
  std::string treeSha256;
  std::uint32_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const ChromiumKernelManifest&) const = default;
};
using ActiveKernelManifest = ChromiumKernelManifest;

// The records differ only in the name their reader's messages give.
enum class ManifestRecordName { Active, Chromium };
Result<ChromiumKernelManifest> read_active_manifest_record(std::string_view bytes, ManifestRecordName name);
// Indented form of active.json (two spaces, no final newline).
Result<std::string> write_active_kernel_manifest(const ChromiumKernelManifest& manifest);
// Compact form of a pin manifest.
Result<std::string> encode_kernel_pin_manifest(const ChromiumKernelManifest& manifest);

struct KernelPackageFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const KernelPackageFile&) const = default;
};
struct KernelPackageManifest {
  std::uint16_t schemaVersion = 0;
  std::string version;
  std::vector<KernelPackageFile> files;
  bool operator==(const KernelPackageManifest&) const = default;
};
Result<KernelPackageManifest> read_kernel_package_manifest(std::string_view bytes);
Result<std::string> write_kernel_package_manifest(const KernelPackageManifest& manifest);

struct KernelTreeSummary {
  std::string executableSha256;
  std::string treeSha256;
  std::uint64_t totalBytes = 0;
  std::uint32_t fileCount = 0;
  bool operator==(const KernelTreeSummary&) const = default;
};

struct VerifiedKernelPackageSignature {
  std::string archiveSha256;
  std::string packageSignatureSha256;
  std::string signingPublicKeySpkiSha256;
  std::string document;
};

ChromiumKernelManifest build_kernel_manifest_record(std::string_view label, const KernelTreeSummary& tree,
                                                    std::string_view publisher_certificate_sha256,
                                                    const std::optional<VerifiedKernelPackageSignature>& provenance);

}  // namespace dovevid::browser_kernel
