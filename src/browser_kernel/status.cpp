/*
 * Builds the kernel status report by examining the store, then turns it into JSON in a separate
 * step that touches no files. Problems with a kernel become blocker texts inside the report, while
 * a store that cannot be read or listed fails the whole call. The active and previous labels are
 * read before the version folder is listed, because they decide which entries are examined first.
 * Each version found is checked for file integrity, then package signature, publisher and signing
 * key. The policy summary used by the recovery preview is also made here.
 */
#include "browser_kernel/status.hpp"

#include <algorithm>
#include <cerrno>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/store.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

// Turns an absent value into JSON null, so the member stays in the document.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The availability checks of the active kernel, in order; the first failure is the blocker.
Status check_availability(const fs::path& root, const ChromiumKernelPublisherPolicy& policy) {
  auto verified = verify_active_kernel(root, policy, HashMode::Full);
  if (!verified) return fail(verified.error());
  return ok();
}

// An absent manifest and one whose bytes yield no version label both give an empty label; only a
// failed read is an error.
Result<std::optional<std::string>> manifest_label(const fs::path& path) {
  auto bytes = TRY(read_active_kernel_manifest(path));
  if (!bytes) return std::optional<std::string>{};
  return manifest_version_label(*bytes);
}

}  // namespace

Result<ChromiumKernelStatus> compute_chromium_kernel_status(const fs::path& root) {
  const fs::path k = kernel_folder(root);
  ChromiumKernelStatus s;
  s.stagingEntries = TRY(list_kernel_staging_directories(k)).size();
  // A policy that cannot be loaded ends the report, whereas one that was never configured is just
  // a blocker.
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) {
    s.blocker = "尚未配置 Chromium 内核受信发布者证书";
  } else if (auto available = check_availability(root, policy->policy); available) {
    s.available = true;
  } else {
    s.blocker = available.error();
  }
  // Must come before the listing below, whose sort and row flags compare names with these labels.
  s.activeVersion = TRY(manifest_label(k / "active.json"));
  s.previousVersion = TRY(manifest_label(k / "previous.json"));

  const fs::path versions = k / "versions";
  // A missing versions folder is normal before the first install and gives a report without rows.
  auto vinfo = pf::stat_no_follow(versions);
  if (!vinfo && vinfo.error() != ENOENT) return fail(with_os_error("无法读取 Chromium 内核版本目录：{}", vinfo.error()));
  if (vinfo) {
    if (vinfo->kind != pf::FileKind::Directory || vinfo->is_reparse_point) return fail("Chromium 内核版本目录不是可信普通目录");
    auto dir = pf::open_directory_no_follow(versions);
    if (!dir) return fail(with_os_error("无法枚举 Chromium 内核版本：{}", dir.error()));
    auto names = pf::list_directory_fd(dir->get());
    if (!names) return fail(with_os_error("无法读取 Chromium 内核版本项：{}", names.error()));
    // The directory's order is arbitrary: the active and previous versions are examined first and the others
    // highest first, so the 32 rows always hold the active and previous kernels whatever else is installed.
    auto rank = [&](const std::string& n) { return s.activeVersion == n ? 0 : s.previousVersion == n ? 1 : 2; };
    std::sort(names->begin(), names->end(), [&](const std::string& a, const std::string& b) {
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      return compare_kernel_versions(a, b) == VersionOrder::Less;
    });
    std::size_t examined = 0;
    for (const std::string& name : *names) {
      // Counts every entry, valid or not: the 129th ends the call with an error, which bounds the
      // costly full hashing.
      if (++examined > 128) return fail("Chromium 内核版本目录项数量超限，已停止扫描");
      // Well-formed names are counted as invalid entries too once 32 rows exist: 40 good version
      // folders give 32 rows and 8 invalid entries. The UTF-8 test comes first, so only valid text
      // becomes a row's version.
      if (!is_valid_utf8(name) || !is_kernel_version_label(name) || s.installedVersions.size() >= 32) {
        ++s.invalidEntries;
        continue;
      }
      ChromiumKernelVersionStatus row;
      row.version = name;
      row.active = s.activeVersion && *s.activeVersion == name;
      row.previous = s.previousVersion && *s.previousVersion == name;
      auto installed = verify_installed_kernel_version(versions, name, HashMode::Full);
      // A version with damaged files still gets a row, but its signature and publisher are not
      // examined.
      if (!installed) {
        row.blocker = "版本文件未通过完整性校验";
        s.installedVersions.push_back(std::move(row));
        continue;
      }
      // Three outcomes: an error means a damaged record, an empty value means no record, and a
      // value is a record that could be read.
      auto record = read_installed_package_signature(versions / name, name);
      bool damaged = !record;
      bool present = record && record->has_value();
      bool publisher = false;
      if (policy) publisher = static_cast<bool>(check_publisher_trust(policy->policy, versions / name / std::string(kRootExecutable)));
      // Stays true without a record, so that a missing signature is judged by optional_provenance
      // alone and not reported as an untrusted key.
      bool key = true;
      if (present) key = policy && trusts_signing_key(policy->policy, (*record)->signingPublicKeySpkiSha256);
      // False only for a policy of schema 4 that names no publisher certificate; under such a
      // policy the package signature record is required. Without a policy it is true, and the row
      // fails on the publisher instead.
      bool optional_provenance = !policy || !policy->policy.publisherCertificateSha256.empty() || policy->policy.schemaVersion != 4;
      // Only the first matching reason is shown. The four cases mirror the terms of row.valid
      // below, so a row has a blocker exactly when it is not valid; a new condition has to be
      // added in both places.
      if (damaged) row.blocker = "版本内核包签名来源证明损坏";
      else if (!present && !optional_provenance) row.blocker = "版本缺少自产内核 ECDSA 包签名来源证明";
      else if (!publisher) row.blocker = "版本发布者未通过 Authenticode 与受信证书策略校验";
      else if (!key) row.blocker = "版本内核包签名公钥不在受信策略内";
      row.valid = publisher && (optional_provenance || present) && key && !damaged;
      // Independent of the publisher check: a row can be invalid and still show a verified package
      // signature.
      row.packageSignatureVerified = present && key;
      if (row.valid) {
        row.fileCount = installed->summary.fileCount;
        row.totalBytes = installed->summary.totalBytes;
      }
      // The digests are reported for invalid rows too, so an untrusted key can be identified.
      if (present) {
        row.packageSignatureSha256 = (*record)->packageSignatureSha256;
        row.signingPublicKeySpkiSha256 = (*record)->signingPublicKeySpkiSha256;
      }
      s.installedVersions.push_back(std::move(row));
    }
  }
  // Active and previous first, then the others, highest version first.
  std::sort(s.installedVersions.begin(), s.installedVersions.end(),
                   [](const ChromiumKernelVersionStatus& a, const ChromiumKernelVersionStatus& b) {
                     // A version that is both active and previous ranks as active.
                     int ra = a.active ? 0 : a.previous ? 1 : 2, rb = b.active ? 0 : b.previous ? 1 : 2;
                     if (ra != rb) return ra < rb;
                     return compare_kernel_versions(a.version, b.version) == VersionOrder::Less;
                   });
  for (const auto& row : s.installedVersions)
    if (s.activeVersion && row.version == *s.activeVersion && row.packageSignatureVerified) s.activePackageSignatureVerified = true;
  // Called without a policy as well; the members copied below are all optional.
  auto summary = summarize_kernel_publisher_policy(policy);
  s.publisherPolicySha256 = summary.policySha256;
  s.publisherPolicyRevision = summary.revision;
  s.publisherCertificateSha256 = summary.publisherCertificateSha256;
  s.nextPublisherCertificateSha256 = summary.nextPublisherCertificateSha256;
  s.signingPublicKeySpkiSha256 = summary.signingPublicKeySpkiSha256;
  s.nextSigningPublicKeySpkiSha256 = summary.nextSigningPublicKeySpkiSha256;
  s.generatedAt = format_rfc3339(now_utc());
  return s;
}

// Writes the rows first to count the valid ones, then the top-level members. Absent values become
// null, so the set of members does not depend on the state of the store.
Json chromium_kernel_status_json(const ChromiumKernelStatus& s) {
  Json rows = Json::array();
  std::uint64_t valid = 0;
  for (const auto& r : s.installedVersions) {
    if (r.valid) ++valid;
    Json row = Json::object();
    row["version"] = r.version;
    row["active"] = r.active;
    row["previous"] = r.previous;
    row["valid"] = r.valid;
    row["fileCount"] = opt(r.fileCount);
    row["totalBytes"] = opt(r.totalBytes);
    row["packageSignatureVerified"] = r.packageSignatureVerified;
    row["packageSignatureSha256"] = opt(r.packageSignatureSha256);
    row["signingPublicKeySpkiSha256"] = opt(r.signingPublicKeySpkiSha256);
    row["blocker"] = opt(r.blocker);
    rows.push_back(std::move(row));
  }
  Json j = Json::object();
  j["formatVersion"] = 4;
  j["appVersion"] = kAppVersion;
  j["generatedAt"] = s.generatedAt;
  j["available"] = s.available;
  j["activeVersion"] = opt(s.activeVersion);
  j["previousVersion"] = opt(s.previousVersion);
  j["blocker"] = opt(s.blocker);
  j["installedVersions"] = std::move(rows);
  // Counted from the status and not from the rows array, which has just been moved from.
  j["installedVersionCount"] = static_cast<std::uint64_t>(s.installedVersions.size());
  j["validVersionCount"] = valid;
  // Covers listed rows only: 5 rows with 3 valid give 2 here, while skipped folder entries are
  // counted in invalidEntries.
  j["invalidVersionCount"] = static_cast<std::uint64_t>(s.installedVersions.size()) - valid;
  j["invalidEntries"] = s.invalidEntries;
  j["stagingEntries"] = s.stagingEntries;
  j["packageFormat"] = kPackageFormat;
  j["publisherPolicySha256"] = opt(s.publisherPolicySha256);
  j["publisherPolicyRevision"] = opt(s.publisherPolicyRevision);
  j["publisherCertificateSha256"] = opt(s.publisherCertificateSha256);
  j["nextPublisherCertificateSha256"] = opt(s.nextPublisherCertificateSha256);
  j["signingPublicKeySpkiSha256"] = opt(s.signingPublicKeySpkiSha256);
  j["nextSigningPublicKeySpkiSha256"] = opt(s.nextSigningPublicKeySpkiSha256);
  // Repeats the availability result; no separate publisher check stands behind it.
  j["publisherIdentityVerified"] = s.available;
  j["activePackageSignatureVerified"] = s.activePackageSignatureVerified;
  j["packageSignatureRequired"] = true;
  j["packageSignatureAlgorithm"] = kSignatureAlgorithm;
  return j;
}

// The caller decides compatibility beforehand; an empty value means there was no active kernel to
// test and is shown as null.
Json publisher_policy_summary_json(const LoadedPublisherPolicy& copy, std::optional<bool> compatible) {
  // The policy holds absent digests as empty strings, which the document shows as null.
  auto opt_text = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(v); };
  const auto& p = copy.policy;
  Json j = Json::object();
  j["schemaVersion"] = p.schemaVersion;
  // Schema 1 is reported as revision 0 whatever the field holds.
  j["revision"] = p.schemaVersion == 1 ? 0 : p.revision;
  // Taken over the copy's bytes as read, so two copies with equal fields but different formatting
  // show different digests.
  j["policySha256"] = sha256_upper_hex(copy.bytes);
  j["publisherCertificateSha256"] = p.publisherCertificateSha256;
  j["nextPublisherCertificateSha256"] = opt_text(p.nextPublisherCertificateSha256);
  j["signingPublicKeySpkiSha256"] = opt_text(p.signingPublicKeySpkiSha256);
  j["nextSigningPublicKeySpkiSha256"] = opt_text(p.nextSigningPublicKeySpkiSha256);
  j["updatedAt"] = p.updatedAt;
  j["activeKernelCompatible"] = compatible ? Json(*compatible) : Json(nullptr);
  return j;
}

}  // namespace dovevid::browser_kernel
