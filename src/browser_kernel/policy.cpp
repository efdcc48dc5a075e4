/*
 * Keeps the policy that names the trusted publisher certificates and package signing keys, and
 * judges kernels by it. The policy lives in a main and a backup file, and each revision carries
 * the digest of its predecessor's exact bytes; loading uses that chain to finish an interrupted
 * commit or to refuse two unrelated copies. A write normalises its input, compares the caller's
 * digest with the loaded policy, checks that the active kernel would stay trusted, writes main
 * before backup, reads the result back and restores both files on failure. Loading can therefore
 * write to disk. The replaceable certificate check is the only mutable state shared in the
 * process.
 */
#include "browser_kernel/policy.hpp"

#include <array>
#include <atomic>
#include <cerrno>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/record_json.hpp"
#include "browser_kernel/store.hpp"
#include "platform/files.hpp"
#include "platform/trust.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

// The order is binding: parse_policy takes values by index and fills the record by position. Most
// fields are strings, so a swapped pair would compile and silently exchange digests.
constexpr std::array<FieldSpec, 8> kPolicyFields{{
    {"schemaVersion", FieldType::U8, true},
    {"revision", FieldType::U64, false},
    {"previousPolicySha256", FieldType::String, false},
    {"publisherCertificateSha256", FieldType::String, true},
    {"nextPublisherCertificateSha256", FieldType::String, false},
    {"signingPublicKeySpkiSha256", FieldType::String, false},
    {"nextSigningPublicKeySpkiSha256", FieldType::String, false},
    {"updatedAt", FieldType::String, true},
}};
constexpr RecordSpec kPolicySpec{"ChromiumKernelPublisherPolicy", kPolicyFields};

// Atomic, so that replacing the check while another thread fetches it is no data race.
std::atomic<ExecutablePublisherCheck> g_publisher_check{&platform::verify_chromium_executable_authenticode};

bool hex64(std::string_view s) { return is_sha256_hex(s); }
bool empty_or_hex64(std::string_view s) { return s.empty() || hex64(s); }
// Accepts either letter case. Two empty strings count as equal, so the trust checks below deal
// with empty values before they compare.
bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// Establishes the JSON shape and field types only; ranges, digests and rules between fields are
// left to validate_publisher_policy.
Result<ChromiumKernelPublisherPolicy> parse_policy(std::string_view bytes) {
  auto node = TRY(parse_record_json(bytes));
  if (node.kind != JsonNode::Kind::Object) return fail("not an object");
  auto f = TRY(read_record(node, kPolicySpec));
  return ChromiumKernelPublisherPolicy{static_cast<std::uint8_t>(f[0].number), f[1].number, f[2].text, f[3].text,
                                       f[4].text, f[5].text, f[6].text, f[7].text};
}

}  // namespace

// A null argument puts the platform check back, so a test can undo its replacement.
void set_executable_publisher_check_for_tests(ExecutablePublisherCheck check) {
  g_publisher_check = check ? check : &platform::verify_chromium_executable_authenticode;
}

fs::path publisher_policy_path(const fs::path& root) { return kernel_folder(root) / "publisher-policy.json"; }
fs::path publisher_policy_backup_path(const fs::path& root) { return kernel_folder(root) / "publisher-policy.backup.json"; }

// Hashes the file's bytes, not its fields, so a change of spacing alone gives another digest. The
// value serves both as the link to the predecessor and as the token by which a writer shows which
// policy it has seen.
std::string publisher_policy_digest(std::string_view bytes) { return sha256_upper_hex(bytes); }

// Decides whether a record is acceptable for its schema. Letter case is checked last, so a digest
// that is right except for its case gets a message of its own.
Status validate_publisher_policy(const ChromiumKernelPublisherPolicy& p) {
  const std::string invalid = "Chromium 内核发布者策略字段无效";
  if (p.schemaVersion < 1 || p.schemaVersion > 4) return fail(invalid);
  // Schema 1 has no revision chain and no signing keys, so those fields must hold their empty
  // defaults.
  if (p.schemaVersion == 1) {
    if (p.revision != 0 || !p.previousPolicySha256.empty() || !p.signingPublicKeySpkiSha256.empty() ||
        !p.nextSigningPublicKeySpkiSha256.empty())
      return fail(invalid);
  } else {
    if (p.revision < 1 || p.revision > kMaxPolicyRevision) return fail(invalid);
    // Only revision 1 may lack a predecessor digest. It may also have one, namely when it replaces
    // a schema 1 record.
    if (!(hex64(p.previousPolicySha256) || (p.revision == 1 && p.previousPolicySha256.empty()))) return fail(invalid);
  }
  // Schema 2 has the chain but no signing keys; from schema 3 on the main key is required.
  if (p.schemaVersion == 2 && (!p.signingPublicKeySpkiSha256.empty() || !p.nextSigningPublicKeySpkiSha256.empty()))
    return fail(invalid);
  if (p.schemaVersion >= 3) {
    if (!hex64(p.signingPublicKeySpkiSha256)) return fail(invalid);
    // Exact comparison is enough here: two keys that differ only in letter case include a
    // lower-case one, which the final loop rejects.
    if (!p.nextSigningPublicKeySpkiSha256.empty() &&
        (!hex64(p.nextSigningPublicKeySpkiSha256) || p.nextSigningPublicKeySpkiSha256 == p.signingPublicKeySpkiSha256))
      return fail(invalid);
  }
  // A missing certificate is valid in schema 4 only, and then the next certificate must be empty
  // as well; this is the self-produced mode.
  if (!hex64(p.publisherCertificateSha256)) {
    if (!(p.schemaVersion == 4 && p.publisherCertificateSha256.empty() && p.nextPublisherCertificateSha256.empty()))
      return fail(invalid);
  }
  if (!p.nextPublisherCertificateSha256.empty() &&
      (!hex64(p.nextPublisherCertificateSha256) ||
       ascii_iequals(p.nextPublisherCertificateSha256, p.publisherCertificateSha256)))
    return fail(invalid);
  if (!parse_rfc3339(p.updatedAt)) return fail(invalid);
  // Empty digests pass, since upper-casing leaves them unchanged.
  for (const std::string* d : {&p.previousPolicySha256, &p.publisherCertificateSha256, &p.nextPublisherCertificateSha256,
                               &p.signingPublicKeySpkiSha256, &p.nextSigningPublicKeySpkiSha256})
    if (ascii_upper(*d) != *d) return fail("Chromium 内核发布者策略 SHA-256 不是规范大写形式");
  return ok();
}

// Field order, indentation and the absent final newline all enter the digest, and a commit
// compares the bytes it reads back with this text. No rules are checked here, so writers validate
// the record first.
Result<std::string> serialize_publisher_policy(const ChromiumKernelPublisherPolicy& p) {
  std::string out = "{\n";
  // to_string promotes the 8-bit number to int; appending it directly would add a character with
  // that code instead of the digit.
  out += "  \"schemaVersion\": " + std::to_string(p.schemaVersion) + ",\n";
  out += "  \"revision\": " + std::to_string(p.revision) + ",\n";
  out += "  \"previousPolicySha256\": " + json_quote(p.previousPolicySha256) + ",\n";
  out += "  \"publisherCertificateSha256\": " + json_quote(p.publisherCertificateSha256) + ",\n";
  out += "  \"nextPublisherCertificateSha256\": " + json_quote(p.nextPublisherCertificateSha256) + ",\n";
  out += "  \"signingPublicKeySpkiSha256\": " + json_quote(p.signingPublicKeySpkiSha256) + ",\n";
  out += "  \"nextSigningPublicKeySpkiSha256\": " + json_quote(p.nextSigningPublicKeySpkiSha256) + ",\n";
  out += "  \"updatedAt\": " + json_quote(p.updatedAt) + "\n";
  return out + "}";
}

namespace {

// The exact bytes of one copy, or none; the copy's metadata, size and read rules.
Result<std::optional<std::string>> snapshot_publisher_policy_copy(const fs::path& path) {
  // Links are not followed, so a link to a valid policy is refused as a non-regular file.
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return std::optional<std::string>{};
    return fail(with_os_error("无法读取 Chromium 内核发布者策略元数据：{}", info.error()));
  }
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size < 1 || info->size > 4096)
    return fail("Chromium 内核发布者策略不是大小受限的普通文件");
  // The limit is applied again because the file may have grown or been replaced since its metadata
  // was read.
  auto read = pf::read_regular_file_bounded(path, 4096);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::Io)
      return fail(with_os_error("无法读取 Chromium 内核发布者策略：{}", read.error().error_number));
    // A file that vanished between the two calls is treated like one that was absent from the
    // start.
    if (read.error().kind == pf::ReadFailureKind::NotFound) return std::optional<std::string>{};
    return fail("Chromium 内核发布者策略不是大小受限的普通文件");
  }
  if (read->bytes.empty()) return fail("Chromium 内核发布者策略不是大小受限的普通文件");
  return std::optional<std::string>(std::move(read->bytes));
}

// A copy that could not be read for a reason other than its content (a system error other than "does not
// exist"): it may well hold the newer revision, so it is never overwritten from the other copy.
bool is_system_read_failure(std::string_view message) {
  // Recognises the case by the start of the message, which the metadata and read errors above
  // share. Rewording either one without this text would let the loader overwrite a copy it could
  // not read.
  return message.starts_with("无法读取 Chromium 内核发布者策略");
}

}  // namespace

// Three outcomes matter to callers: a valid policy, an empty optional when the file is absent, and
// an error when it is present but unreadable or invalid.
Result<std::optional<LoadedPublisherPolicy>> read_publisher_policy_copy(const fs::path& path) {
  auto bytes = TRY(snapshot_publisher_policy_copy(path));
  if (!bytes) return std::optional<LoadedPublisherPolicy>{};
  auto policy = parse_policy(*bytes);
  if (!policy) return fail("Chromium 内核发布者策略不是严格可解析的 JSON");
  TRY(validate_publisher_policy(*policy));
  // The original bytes travel with the record because the digest must be taken from them, not from
  // a new serialisation.
  return std::optional<LoadedPublisherPolicy>(LoadedPublisherPolicy{*policy, std::move(*bytes)});
}

// Proves that c directly follows pred. With pred at revision 1, c needs revision 2 and the digest
// of pred's stored bytes; revision 3, or another digest, proves nothing.
bool is_proven_policy_successor(const ChromiumKernelPublisherPolicy& c, const LoadedPublisherPolicy& pred) {
  if (c.schemaVersion != 2 && c.schemaVersion != 4) return false;
  // A later record may raise the schema but not lower it.
  if (c.schemaVersion < pred.policy.schemaVersion) return false;
  std::uint64_t pred_revision = pred.policy.schemaVersion == 1 ? 0 : pred.policy.revision;
  // Without the test for the maximum, adding 1 would wrap to 0.
  if (pred_revision == UINT64_MAX || c.revision != pred_revision + 1) return false;
  return c.previousPolicySha256 == publisher_policy_digest(pred.bytes);
}

// Different copies are still no fork when either one directly follows the other, since that is
// what an interrupted commit leaves behind.
bool is_policy_forked(const LoadedPublisherPolicy& main, const LoadedPublisherPolicy& backup) {
  if (main.bytes == backup.bytes) return false;
  if (is_proven_policy_successor(main.policy, backup)) return false;
  return !is_proven_policy_successor(backup.policy, main);
}

// Returns the newest provable policy and brings the other copy in line with it. If that repair
// cannot be written, the load fails although a valid policy was read.
Result<std::optional<LoadedPublisherPolicy>> load_publisher_policy(const fs::path& root) {
  const fs::path main_path = publisher_policy_path(root), backup_path = publisher_policy_backup_path(root);
  auto main = read_publisher_policy_copy(main_path);
  auto backup = read_publisher_policy_copy(backup_path);
  // A copy that is neither valid nor absent holds an error, and the branches below rely on that
  // when they read its message.
  bool main_valid = main && *main, backup_valid = backup && *backup;
  bool main_absent = main && !*main, backup_absent = backup && !*backup;
  if (main_valid && backup_valid) {
    if ((*main)->bytes == (*backup)->bytes) return main;
    // Main is one step ahead: a commit stopped after its first write, so the backup is brought
    // forward.
    if (is_proven_policy_successor((*main)->policy, **backup)) {
      if (auto w = storage::write_json_atomically(backup_path, (*main)->bytes); !w)
        return fail(format_message("无法完成中断的 Chromium 内核发布者策略提交：{}", w.error()));
      return main;
    }
    // The backup is one step ahead, so main is brought forward; taking main's older bytes instead
    // would undo a revision.
    if (is_proven_policy_successor((*backup)->policy, **main)) {
      if (auto w = storage::write_json_atomically(main_path, (*backup)->bytes); !w)
        return fail(format_message("无法恢复中断的 Chromium 内核发布者策略提交：{}", w.error()));
      return backup;
    }
    // Nothing is written here, so both versions remain available for a decision by hand.
    return fail("Chromium 内核发布者策略主副本发生无法证明的分叉；已保持两个副本不变");
  }
  if (main_valid) {
    // A missing or invalid backup may be rebuilt, but one that the system would not let us read
    // may hold a newer revision.
    if (!backup && is_system_read_failure(backup.error())) return fail(backup.error());
    if (auto w = storage::write_json_atomically(backup_path, (*main)->bytes); !w)
      return fail(format_message("无法重建 Chromium 内核发布者策略副本：{}", w.error()));
    return main;
  }
  if (backup_valid) {
    if (!main && is_system_read_failure(main.error())) return fail(main.error());
    if (auto w = storage::write_json_atomically(main_path, (*backup)->bytes); !w)
      return fail(format_message("无法恢复 Chromium 内核发布者策略：{}", w.error()));
    return backup;
  }
  // Only when both files are absent does this count as having no policy.
  if (main_absent && backup_absent) return std::optional<LoadedPublisherPolicy>{};
  // One file is absent and the other damaged. Reporting the damage keeps callers from taking this
  // for a first start and creating a new policy.
  if (main_absent) return fail(backup.error());
  if (backup_absent) return fail(main.error());
  return fail(format_message("Chromium 内核发布者策略及恢复副本均无效：{}；{}", main.error(), backup.error()));
}

// ---- trust ----

bool trusts_publisher_certificate(const ChromiumKernelPublisherPolicy& p, std::string_view certificate) {
  // A self-produced policy accepts a kernel without a certificate and refuses one that has any, so
  // the two modes do not mix.
  if (p.self_produced()) return certificate.empty();
  if (certificate.empty()) return false;
  return same_digest(certificate, p.publisherCertificateSha256) ||
         (!p.nextPublisherCertificateSha256.empty() && same_digest(certificate, p.nextPublisherCertificateSha256));
}

bool trusts_signing_key(const ChromiumKernelPublisherPolicy& p, std::string_view key) {
  // Schemas 1 and 2 hold no signing keys, so no key is trusted under them.
  if (p.schemaVersion != 3 && p.schemaVersion != 4) return false;
  if (key.empty()) return false;
  return same_digest(key, p.signingPublicKeySpkiSha256) ||
         (!p.nextSigningPublicKeySpkiSha256.empty() && same_digest(key, p.nextSigningPublicKeySpkiSha256));
}

// Returns the certificate digest in upper case, or an empty string in self-produced mode, where
// the executable is not examined and trust has to come from the package signature.
Result<std::string> check_publisher_trust(const ChromiumKernelPublisherPolicy& p, const fs::path& executable) {
  if (p.self_produced()) return std::string();
  std::string digest = TRY(g_publisher_check.load()(executable));
  if (!hex64(digest)) return fail("Chromium 内核发布者证书 SHA-256 无效");
  // The length test keeps an unset slot out of the comparison.
  if ((p.publisherCertificateSha256.size() == 64 && same_digest(digest, p.publisherCertificateSha256)) ||
      (p.nextPublisherCertificateSha256.size() == 64 && same_digest(digest, p.nextPublisherCertificateSha256)))
    return ascii_upper(digest);
  return fail("Chromium 内核发布者证书不在受信策略内");
}

// Ties the caller's three digests to the document in the version folder first, and only then asks
// whether the policy trusts the key. A document that matches the digests is still refused if its
// key has left the policy.
Result<VerifiedKernelPackageSignature> verify_active_kernel_provenance(const fs::path& root, std::string_view label,
                                                                       std::string_view archive, std::string_view document,
                                                                       std::string_view key) {
  // The label becomes part of a path in the next step, so its form must be checked before the file
  // system is touched.
  if (!is_kernel_version_label(label) || !hex64(archive) || !hex64(document) || !hex64(key))
    return fail("活动内核来源证明固定值无效");
  auto signature = TRY(read_installed_package_signature(versions_folder(root) / std::string(label), label));
  if (!signature) return fail("活动内核缺少包签名来源证明");
  if (!same_digest(signature->archiveSha256, archive) || !same_digest(signature->packageSignatureSha256, document) ||
      !same_digest(signature->signingPublicKeySpkiSha256, key))
    return fail("活动内核来源证明与活动清单不一致");
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) return fail("活动内核来源证明无法匹配缺失的发布者策略");
  if (!trusts_signing_key(policy->policy, signature->signingPublicKeySpkiSha256))
    return fail("活动内核包签名公钥不在受信策略内");
  return *signature;
}

// ---- identity ----

Result<std::optional<ActiveKernelIdentity>> inspect_active_kernel_identity(const fs::path& root) {
  // No active manifest means no active kernel, which is a normal result and not an error.
  auto bytes = TRY(read_active_kernel_manifest(kernel_folder(root) / "active.json"));
  if (!bytes) return std::optional<ActiveKernelIdentity>{};
  auto m = read_active_manifest_record(*bytes, ManifestRecordName::Active);
  if (!m) return fail("Chromium 活动内核清单无法复核");
  // The folder name is derived from the manifest's own fields, so a manifest cannot point to a
  // folder that disagrees with its version or archive digest.
  std::string name = TRY(kernel_version_directory_name(m->schemaVersion, m->version, m->archiveSha256));
  // The tree is summarised again from the installed folder and compared on root digest, tree
  // digest, file count and total size before any identity is reported.
  auto installed = TRY(verify_installed_kernel_version(versions_folder(root), name));
  if (installed.summary.executableSha256 != m->executableSha256 || installed.summary.treeSha256 != m->treeSha256 ||
      installed.summary.fileCount != m->fileCount || installed.summary.totalBytes != m->totalBytes)
    return fail("活动 Chromium 内核文件树与清单不一致");
  ActiveKernelIdentity id;
  id.versionDirectory = name;
  id.manifestSha256 = sha256_upper_hex(*bytes);
  // From schema 5 on the certificate may be empty, which skips the executable check; older
  // manifests go through it in each case.
  if (m->schemaVersion < 5 || !m->publisherCertificateSha256.empty()) {
    std::string digest = TRY(g_publisher_check.load()(versions_folder(root) / name / std::string(kRootExecutable)));
    if (!hex64(digest)) return fail("Chromium 内核发布者证书 SHA-256 无效");
    digest = ascii_upper(digest);
    // Manifests before schema 3 are not compared; for them the digest just found on the executable
    // becomes the identity.
    if (m->schemaVersion >= 3 && !same_digest(digest, m->publisherCertificateSha256))
      return fail("活动 Chromium 内核发布者证书与活动清单不一致");
    id.publisherCertificateSha256 = digest;
  }
  // Older manifests leave the signing key unset, and the policy checks below read that as having
  // no package signature.
  if (m->schemaVersion >= 4) {
    auto signature = TRY(read_installed_package_signature(versions_folder(root) / name, name));
    if (!signature) return fail("活动内核缺少包签名来源证明");
    if (!same_digest(signature->archiveSha256, m->archiveSha256) ||
        !same_digest(signature->packageSignatureSha256, m->packageSignatureSha256) ||
        !same_digest(signature->signingPublicKeySpkiSha256, m->signingPublicKeySpkiSha256))
      return fail("活动内核来源证明与活动清单不一致");
    id.signingPublicKeySpkiSha256 = m->signingPublicKeySpkiSha256;
  }
  return std::optional<ActiveKernelIdentity>(std::move(id));
}

// A kernel without a signing key is judged by its certificate alone; with a key, both must be
// trusted.
bool policy_accepts_active_kernel(const ChromiumKernelPublisherPolicy& p, const ActiveKernelIdentity& id) {
  if (!trusts_publisher_certificate(p, id.publisherCertificateSha256)) return false;
  if (id.signingPublicKeySpkiSha256) return trusts_signing_key(p, *id.signingPublicKeySpkiSha256);
  return true;
}

Status check_active_kernel_trusted_by_policy(const fs::path& root, const ChromiumKernelPublisherPolicy& p) {
  auto id = TRY(inspect_active_kernel_identity(root));
  // With no active kernel there is nothing to contradict the policy, so a first policy can be
  // written before any kernel is installed.
  if (!id) return ok();
  if (!trusts_publisher_certificate(p, id->publisherCertificateSha256)) return fail("Chromium 内核发布者证书不在受信策略内");
  // Self-produced mode has no certificate to rely on, so without a package signature nothing would
  // vouch for the kernel.
  if (p.self_produced() && !id->signingPublicKeySpkiSha256) return fail("自产 Chromium 内核缺少 ECDSA 包签名来源证明");
  if (id->signingPublicKeySpkiSha256 && !trusts_signing_key(p, *id->signingPublicKeySpkiSha256))
    return fail("Chromium 内核包签名公钥不在受信策略内");
  return ok();
}

// ---- changes ----

Status write_publisher_policy(const fs::path& root, const ChromiumKernelPublisherPolicyInput& input,
                              const std::optional<std::string>& expected) {
  // Trimming and upper-casing come first, which lets the duplicate tests below use plain equality
  // and keeps the stored digests canonical.
  auto prepare = [](std::string_view s) { return ascii_upper(trim_unicode_whitespace(s)); };
  std::string cert = prepare(input.publisherCertificateSha256), next_cert = prepare(input.nextPublisherCertificateSha256);
  std::string key = prepare(input.signingPublicKeySpkiSha256), next_key = prepare(input.nextSigningPublicKeySpkiSha256);
  std::optional<std::string> want = expected ? std::optional<std::string>(prepare(*expected)) : std::nullopt;
  if (!empty_or_hex64(cert)) return fail("主发布者证书 SHA-256 必须留空或为 64 位十六进制文本");
  if (!empty_or_hex64(next_cert)) return fail("下一张发布者证书 SHA-256 必须留空或为 64 位十六进制文本");
  if (!next_cert.empty()) {
    if (cert.empty()) return fail("自产包签名模式不能配置下一张 Authenticode 证书");
    if (next_cert == cert) return fail("主发布者证书与下一张发布者证书不能相同");
  }
  if (!hex64(key)) return fail("主内核包签名公钥 SPKI SHA-256 必须是 64 位十六进制文本");
  if (!empty_or_hex64(next_key)) return fail("下一把内核包签名公钥 SPKI SHA-256 必须留空或为 64 位十六进制文本");
  if (!next_key.empty() && next_key == key) return fail("主内核包签名公钥与下一把签名公钥不能相同");
  // A blank expectation means the same as none: the caller believes that no policy exists.
  if (want && want->empty()) want.reset();
  if (want && !hex64(*want)) return fail("Chromium 内核发布者策略版本摘要无效");
  // This may repair a copy first, so the comparison below is made against the settled state.
  auto current = TRY(load_publisher_policy(root));
  std::optional<std::string> current_digest =
      current ? std::optional<std::string>(publisher_policy_digest(current->bytes)) : std::nullopt;
  // Both empty allows a first write, and equal digests allow an update. Every other pairing means
  // the caller decided on an outdated view.
  if (current_digest != want) return fail("Chromium 内核发布者策略已变化，请刷新后重试");
  // Stays at 1 for a first policy and for the successor of a schema 1 record; otherwise the
  // revision rises by one, so 4 becomes 5.
  std::uint64_t revision = 1;
  if (current && current->policy.schemaVersion != 1) {
    if (current->policy.revision >= kMaxPolicyRevision) return fail("Chromium 内核发布者策略修订号已达到跨运行时安全上限");
    revision = current->policy.revision + 1;
  }
  ChromiumKernelPublisherPolicy record{4, revision, current_digest.value_or(""), cert, next_cert, key, next_key,
                                       format_rfc3339(now_utc())};
  TRY(validate_publisher_policy(record));
  // Refuses a policy that would cut off the running kernel, before any file is changed.
  TRY(check_active_kernel_trusted_by_policy(root, record));
  auto bytes = serialize_publisher_policy(record);
  if (!bytes) return fail(format_message("无法序列化 Chromium 内核发布者策略：{}", bytes.error()));
  TRY(ensure_kernel_directories(root));
  const fs::path main_path = publisher_policy_path(root), backup_path = publisher_policy_backup_path(root);
  // Raw bytes are kept for the way back; an empty value records that the file did not exist and
  // has to be removed again.
  auto kept_main = TRY(snapshot_publisher_policy_copy(main_path));
  auto kept_backup = TRY(snapshot_publisher_policy_copy(backup_path));
  // Main is written before the backup. If the process stops between the two, main is a proven
  // successor of the old backup and the next load completes the commit.
  auto commit = [&]() -> Status {
    TRY(storage::write_json_atomically(main_path, *bytes));
    TRY(storage::write_json_atomically(backup_path, *bytes));
    // Reads both files again, so what counts as success is what the disk returns.
    auto loaded = TRY(load_publisher_policy(root));
    if (!loaded) return fail("Chromium 内核发布者策略提交后缺失");
    if (!(loaded->policy == record) || loaded->bytes != *bytes) return fail("Chromium 内核发布者策略提交后复核不一致");
    // Asked again because the active kernel may have changed since the check before the write.
    return check_active_kernel_trusted_by_policy(root, loaded->policy);
  };
  auto committed = commit();
  if (committed) return ok();
  // Both restores are attempted even if the first fails, and their results are only looked at
  // afterwards.
  auto r1 = write_or_remove_kernel_manifest(main_path, kept_main);
  auto r2 = write_or_remove_kernel_manifest(backup_path, kept_backup);
  // After a full restore the caller gets the original error; otherwise the message adds the
  // outcome for each file.
  if (r1 && r2) return committed;
  return fail(format_message("{}；发布者策略主文件恢复={}；副本恢复={}", committed.error(), r1 ? "成功" : r1.error(),
                             r2 ? "成功" : r2.error()));
}

// Makes sure that the given signing key is trusted, with as little change as possible: a new
// policy when there is none, no write when the key is known, the next slot when it is free.
Status ensure_official_signing_identity_trusted(const fs::path& root, std::string_view identity) {
  if (!hex64(identity)) return fail("官方内核签名标识无效");
  auto current = TRY(load_publisher_policy(root));
  const std::string refused = "已有内核缺少信任策略，请先恢复原策略；未覆盖现有内核";
  if (!current) {
    // An active or previous manifest without a policy means the policy was lost. Creating one here
    // would decide trust for kernels already installed.
    for (auto name : {"active.json", "previous.json"})
      if (pf::stat_no_follow(kernel_folder(root) / name)) return fail(refused);
    fs::path versions = versions_folder(root);
    if (auto info = pf::stat_no_follow(versions); info || info.error() != ENOENT) {
      TRY(ensure_plain_directory(versions, "已有内核目录"));
      std::error_code ec;
      fs::directory_iterator it(versions, ec);
      if (ec) return fail("读取已有内核目录失败");
      // Any entry counts, even an empty folder, so leftovers of an installation also block a new
      // policy.
      if (it != fs::directory_iterator()) return fail(refused);
    }
    // Creates a self-produced policy without certificates. Expecting no policy makes the write
    // fail if one has appeared in the meantime.
    return write_publisher_policy(root, {"", "", ascii_upper(identity), ""}, std::nullopt);
  }
  const auto& p = current->policy;
  if (trusts_signing_key(p, identity)) return ok();
  // The present key keeps its slot, so kernels signed with it stay trusted during the change.
  // Passing the digest of the loaded bytes makes the write fail if the policy has moved on.
  if (p.nextSigningPublicKeySpkiSha256.empty())
    return write_publisher_policy(root,
                                  {p.publisherCertificateSha256, p.nextPublisherCertificateSha256,
                                   p.signingPublicKeySpkiSha256, ascii_upper(identity)},
                                  publisher_policy_digest(current->bytes));
  // Both slots are in use, and adding a third key would mean dropping one that installed kernels
  // may still depend on.
  return fail("内核信任策略已保留两个签名代际，请先更新客户端或完成旧环境迁移");
}

}  // namespace dovevid::browser_kernel
