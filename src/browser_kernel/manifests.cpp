/*
 * Converts kernel manifests between JSON text and structs, and builds the record for a newly
 * described kernel. Reading goes through a field table that yields values by position, which are
 * then copied into the struct. Both writers of the ten-field manifest share manifest_members, so
 * the indented and compact forms differ only in layout. Readers here settle the shape of a
 * document, while the meaning of package manifest values is checked by
 * validate_kernel_package_manifest.
 */
#include "browser_kernel/manifests.hpp"

#include <array>

#include "browser_kernel/record_json.hpp"

namespace dovevid::browser_kernel {
namespace {

// The order is part of the contract: read_active_manifest_record takes the values by index, 0 to
// 9. Moving a row here without moving its index there would put a value into the wrong member. The
// four fields flagged false are the ones build_kernel_manifest_record can leave empty.
constexpr std::array<FieldSpec, 10> kManifestFields{{
    {"schemaVersion", FieldType::U16, true},
    {"version", FieldType::String, true},
    {"executableSha256", FieldType::String, true},
    {"publisherCertificateSha256", FieldType::String, false},
    {"archiveSha256", FieldType::String, false},
    {"packageSignatureSha256", FieldType::String, false},
    {"signingPublicKeySpkiSha256", FieldType::String, false},
    {"treeSha256", FieldType::String, true},
    {"fileCount", FieldType::U32, true},
    {"totalBytes", FieldType::U64, true},
}};
constexpr RecordSpec kActiveSpec{"ActiveKernelManifest", kManifestFields};
constexpr RecordSpec kChromiumSpec{"ChromiumKernelManifest", kManifestFields};

constexpr std::array<FieldSpec, 3> kFileFields{{
    {"path", FieldType::String, true},
    {"bytes", FieldType::U64, true},
    {"sha256", FieldType::String, true},
}};
// Must stand before kPackageFields, whose files row holds a pointer to it for reading the nested
// records.
constexpr RecordSpec kFileSpec{"KernelPackageFile", kFileFields};
constexpr std::array<FieldSpec, 3> kPackageFields{{
    {"schemaVersion", FieldType::U16, true},
    {"version", FieldType::String, true},
    {"files", FieldType::Record, true, &kFileSpec},
}};
constexpr RecordSpec kPackageSpec{"KernelPackageManifest", kPackageFields};

struct Member {
  std::string_view name;
  std::string value;  // already JSON
};

// The indent belongs to the closing brace, and members sit two spaces deeper. The opening brace
// gets no indent, because the caller has already placed it after a key or its own spaces. Values
// go in as they are, so strings must come quoted.
std::string pretty_object(const std::vector<Member>& members, const std::string& indent) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += indent + "  " + json_quote(members[i].name) + ": " + members[i].value;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + indent + "}";
}

// Empty digests are still written, as empty strings, so a written manifest has all ten keys.
std::vector<Member> manifest_members(const ChromiumKernelManifest& m) {
  return {{"schemaVersion", std::to_string(m.schemaVersion)},
          {"version", json_quote(m.version)},
          {"executableSha256", json_quote(m.executableSha256)},
          {"publisherCertificateSha256", json_quote(m.publisherCertificateSha256)},
          {"archiveSha256", json_quote(m.archiveSha256)},
          {"packageSignatureSha256", json_quote(m.packageSignatureSha256)},
          {"signingPublicKeySpkiSha256", json_quote(m.signingPublicKeySpkiSha256)},
          {"treeSha256", json_quote(m.treeSha256)},
          {"fileCount", std::to_string(m.fileCount)},
          {"totalBytes", std::to_string(m.totalBytes)}};
}

}  // namespace

Result<ChromiumKernelManifest> read_active_manifest_record(std::string_view bytes, ManifestRecordName name) {
  auto f = TRY(read_record_bytes(bytes, name == ManifestRecordName::Active ? kActiveSpec : kChromiumSpec));
  ChromiumKernelManifest m;
  // The reader delivers numbers in one wide type; the narrowing here fits the U16 and U32 types
  // declared in kManifestFields.
  m.schemaVersion = static_cast<std::uint16_t>(f[0].number);
  m.version = f[1].text;
  m.executableSha256 = f[2].text;
  m.publisherCertificateSha256 = f[3].text;
  m.archiveSha256 = f[4].text;
  m.packageSignatureSha256 = f[5].text;
  m.signingPublicKeySpkiSha256 = f[6].text;
  m.treeSha256 = f[7].text;
  m.fileCount = static_cast<std::uint32_t>(f[8].number);
  m.totalBytes = f[9].number;
  return m;
}

Result<std::string> write_active_kernel_manifest(const ChromiumKernelManifest& m) {
  return pretty_object(manifest_members(m), "");
}

Result<std::string> encode_kernel_pin_manifest(const ChromiumKernelManifest& m) {
  std::string out = "{";
  auto members = manifest_members(m);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ",";
    out += json_quote(members[i].name) + ":" + members[i].value;
  }
  return out + "}";
}

Result<KernelPackageManifest> read_kernel_package_manifest(std::string_view bytes) {
  auto f = TRY(read_record_bytes(bytes, kPackageSpec));
  KernelPackageManifest m;
  m.schemaVersion = static_cast<std::uint16_t>(f[0].number);
  m.version = f[1].text;
  // Each nested record follows kFileFields: path, bytes, sha256.
  for (const auto& r : f[2].records) m.files.push_back({r[0].text, r[1].number, r[2].text});
  return m;
}

Result<std::string> write_kernel_package_manifest(const KernelPackageManifest& m) {
  std::string files;
  if (m.files.empty()) {
    files = "[]";
  } else {
    files = "[\n";
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      const auto& e = m.files[i];
      // Entries start at four spaces, so their fields land at six and the closing bracket of the
      // list at two.
      files += "    " + pretty_object({{"path", json_quote(e.path)},
                                       {"bytes", std::to_string(e.bytes)},
                                       {"sha256", json_quote(e.sha256)}},
                                      "    ");
      files += i + 1 < m.files.size() ? ",\n" : "\n";
    }
    files += "  ]";
  }
  return pretty_object({{"schemaVersion", std::to_string(m.schemaVersion)},
                        {"version", json_quote(m.version)},
                        {"files", files}},
                       "");
}

ChromiumKernelManifest build_kernel_manifest_record(std::string_view label, const KernelTreeSummary& tree,
                                                    std::string_view certificate,
                                                    const std::optional<VerifiedKernelPackageSignature>& provenance) {
  ChromiumKernelManifest m;
  bool revision = label.find('+') != std::string_view::npos;
  if (revision) m.schemaVersion = provenance ? 6 : 3;
  else if (!provenance) m.schemaVersion = 3;
  else m.schemaVersion = certificate.empty() ? 5 : 4;
  // Only the part before the plus is stored. Without a plus, find returns npos and substr keeps
  // the whole label.
  m.version = std::string(label.substr(0, label.find('+')));
  m.executableSha256 = tree.executableSha256;
  m.publisherCertificateSha256 = std::string(certificate);
  if (provenance) {
    m.archiveSha256 = provenance->archiveSha256;
    m.packageSignatureSha256 = provenance->packageSignatureSha256;
    m.signingPublicKeySpkiSha256 = provenance->signingPublicKeySpkiSha256;
  }
  m.treeSha256 = tree.treeSha256;
  m.fileCount = tree.fileCount;
  m.totalBytes = tree.totalBytes;
  return m;
}

}  // namespace dovevid::browser_kernel
