/*
 * Records how a browser was launched as a set of digests and ties that record to one process
 * through a SHA-256 proof. A launch binding may first gain a managed proxy; it is then turned into
 * a lease binding whose proof covers the process identity and the other fields. The lease travels
 * as JSON and comes back through either of two readers, which check types and ranges but not the
 * proof. A lease that was read therefore still has to pass verify_lease_binding_proof, which
 * recomputes the proof from the identity the caller supplies.
 */
#include "browser/lease_binding.hpp"

#include <limits>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace dovevid::browser {
namespace {

// Accepts both letter cases, so this checks only the shape of a digest; the proof comparison in
// verify_lease_binding_proof is case-sensitive.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string identity_executable_part(std::string_view executable) {
  std::string out = ascii_lower(executable);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// These digits are hashed into the proof, so they are part of the stored format.
const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Works at most once per binding, and changes nothing when it fails. The flag and both digests are
// set together because verification of format 3 demands all three or none of them.
Status attach_managed_proxy_binding(std::optional<LaunchIsolationBinding>& binding, std::string_view proxy_id,
                                    const IpAddress& confirmed_exit) {
  if (!binding) return fail("受管浏览器缺少启动时隔离绑定");
  // A blank id, a direct connection or an earlier attachment is refused, so a confirmed exit is
  // not replaced by a later call.
  if (trim_unicode_whitespace(proxy_id).empty() || binding->proxyMode == "none" || binding->managedProxyPool)
    return fail("受管浏览器代理出口绑定状态无效");
  binding->managedProxyPool = true;
  binding->managedProxyIdSha256 = managed_proxy_id_digest(proxy_id);
  binding->confirmedProxyExitSha256 = confirmed_proxy_exit_digest(confirmed_exit);
  return ok();
}

// Hashes an ordered list of parts under a label that names the format version. The proofSha256
// field is not an input, so the builder can call this before it is set and the verifier can
// compare against it afterwards. The order of parts and the labels must stay as they are for old
// leases to verify.
std::string runtime_lease_binding_proof(const ProcessIdentity& identity, const BrowserRuntimeLeaseBinding& b) {
  std::vector<std::string> parts{std::to_string(identity.pid), std::to_string(identity.creationTime),
                                 identity_executable_part(identity.executable), b.dataDirectorySha256,
                                 b.proxyRouteSha256, b.proxyMode, flag(b.authenticatedProxy)};
  // An absent port still fills its slot, which keeps the number of parts fixed within a version.
  const std::string port = b.debuggingPort ? std::to_string(*b.debuggingPort) : std::string();
  // Format 1 hashes eight parts and leaves out the managed proxy fields; the verifier refuses a
  // version 1 lease that carries them, since the proof would not cover them.
  if (b.formatVersion == 1) {
    parts.push_back(port);
    return labeled_sha256_hex("dovevid-runtime-lease-binding-v1", parts);
  }
  parts.push_back(flag(b.managedProxyPool));
  // Format 2 hashes ten parts: it adds the pool flag and the exit digest but not the proxy id.
  // Format 3 below adds the id and has eleven.
  if (b.formatVersion == 2) {
    parts.push_back(b.confirmedProxyExitSha256.value_or(""));
    parts.push_back(port);
    return labeled_sha256_hex("dovevid-runtime-lease-binding-v2", parts);
  }
  parts.push_back(b.managedProxyIdSha256.value_or(""));
  parts.push_back(b.confirmedProxyExitSha256.value_or(""));
  parts.push_back(port);
  return labeled_sha256_hex("dovevid-runtime-lease-binding-v3", parts);
}

BrowserRuntimeLeaseBinding build_runtime_lease_binding(const ProcessIdentity& identity,
                                                       const LaunchIsolationBinding& binding) {
  BrowserRuntimeLeaseBinding b;
  b.formatVersion = 3;
  // Only the digest of the folder goes into the lease, while the route is already a digest and is
  // copied.
  b.dataDirectorySha256 = data_directory_digest(binding.dataDirectory);
  b.proxyRouteSha256 = binding.proxyRouteSha256;
  b.proxyMode = binding.proxyMode;
  b.managedProxyIdSha256 = binding.managedProxyIdSha256;
  b.confirmedProxyExitSha256 = binding.confirmedProxyExitSha256;
  b.debuggingPort = binding.debuggingPort;
  b.authenticatedProxy = binding.authenticatedProxy;
  b.managedProxyPool = binding.managedProxyPool;
  // Must come last: a field changed after this point would no longer match the proof.
  b.proofSha256 = runtime_lease_binding_proof(identity, b);
  return b;
}

// Checks the shape of the fields first and recomputes the proof last. Each refusal gives the same
// message, so callers cannot tell from it which rule failed.
Status verify_lease_binding_proof(const ProcessIdentity& identity, const BrowserRuntimeLeaseBinding& b) {
  auto refuse = [] { return fail(std::string(kLeaseProofInvalid)); };
  if (b.formatVersion < 1 || b.formatVersion > 3) return refuse();
  if (!is_hex64(b.dataDirectorySha256) || !is_hex64(b.proxyRouteSha256)) return refuse();
  // The comparison is exact, so "SOCKS5" is refused although the letters match.
  if (b.proxyMode != "socks5" && b.proxyMode != "https" && b.proxyMode != "http" && b.proxyMode != "none")
    return refuse();
  if (b.proxyMode == "none" && b.authenticatedProxy) return refuse();
  if (b.formatVersion == 1) {
    if (b.managedProxyPool || b.managedProxyIdSha256 || b.confirmedProxyExitSha256) return refuse();
  } else if (b.formatVersion == 2) {
    // In format 2 the exit digest is present exactly when the pool flag is set, and an id is
    // refused because that proof does not hash it.
    if (b.confirmedProxyExitSha256.has_value() != b.managedProxyPool || b.managedProxyIdSha256) return refuse();
  } else {
    // In format 3 both digests follow the flag: a set flag with only one digest is refused, and so
    // is a digest without the flag.
    if (b.confirmedProxyExitSha256.has_value() != b.managedProxyPool ||
        b.managedProxyIdSha256.has_value() != b.managedProxyPool)
      return refuse();
  }
  if (b.formatVersion >= 2 && b.managedProxyPool && b.proxyMode == "none") return refuse();
  if (b.managedProxyIdSha256 && !is_hex64(*b.managedProxyIdSha256)) return refuse();
  if (b.confirmedProxyExitSha256 && !is_hex64(*b.confirmedProxyExitSha256)) return refuse();
  if (b.debuggingPort && *b.debuggingPort == 0) return refuse();
  // Binds the lease to the process: another pid or creation time gives another proof, even when
  // the other fields are unchanged.
  if (!is_hex64(b.proofSha256) || b.proofSha256 != runtime_lease_binding_proof(identity, b)) return refuse();
  return ok();
}

// Absent optional values are written as null rather than dropped, so the object has the same ten
// keys whatever the binding holds.
Json to_json(const BrowserRuntimeLeaseBinding& b) {
  Json out = Json::object();
  out["formatVersion"] = b.formatVersion;
  out["dataDirectorySha256"] = b.dataDirectorySha256;
  out["proxyRouteSha256"] = b.proxyRouteSha256;
  out["proxyMode"] = b.proxyMode;
  out["authenticatedProxy"] = b.authenticatedProxy;
  out["managedProxyPool"] = b.managedProxyPool;
  out["managedProxyIdSha256"] = b.managedProxyIdSha256 ? Json(*b.managedProxyIdSha256) : Json(nullptr);
  out["confirmedProxyExitSha256"] = b.confirmedProxyExitSha256 ? Json(*b.confirmedProxyExitSha256) : Json(nullptr);
  out["debuggingPort"] = b.debuggingPort ? Json(*b.debuggingPort) : Json(nullptr);
  out["proofSha256"] = b.proofSha256;
  return out;
}

// Maps both JSON forms onto one table of ten positions, then converts each position. Any failure
// returns the caller's message. The result is well typed but unverified: version 200 or a short
// digest passes here and is refused by verify_lease_binding_proof.
Result<BrowserRuntimeLeaseBinding> runtime_lease_binding_from_json(const Json& value, std::string_view message) {
  // The order is also the order of the array form, and the index numbers used below depend on it.
  static constexpr std::string_view kKeys[] = {"formatVersion",        "dataDirectorySha256", "proxyRouteSha256",
                                               "proxyMode",            "authenticatedProxy",  "managedProxyPool",
                                               "managedProxyIdSha256", "confirmedProxyExitSha256",
                                               "debuggingPort",        "proofSha256"};
  auto bad = [&] { return fail(std::string(message)); };
  // Element i of either form, or null when an optional one is left out.
  std::array<const Json*, 10> at{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (std::size_t i = 0; i < 10; ++i)
        if (it.key() == kKeys[i]) {
          if (at[i]) return bad();
          at[i] = &it.value();
          known = true;
        }
      // An unknown key fails the whole read, so extra data is not silently dropped.
      if (!known) return bad();
    }
  } else if (value.is_array()) {
    if (value.size() > 10 || value.size() < 10) {
      // Fields 6 to 8 may only be left off where the array ends, and 9 and 10 come after them.
      return bad();
    }
    for (std::size_t i = 0; i < 10; ++i) at[i] = &value[i];
  } else {
    return bad();
  }
  // Positions 5 to 8, the pool flag, the two managed proxy digests and the port, may be missing;
  // the others may not.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 9u})
    if (!at[i]) return bad();
  BrowserRuntimeLeaseBinding b;
  const Json& version = *at[0];
  // The range is checked before the narrowing cast, because 256 would otherwise become version 0.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) return bad();
  b.formatVersion = static_cast<std::uint8_t>(version.get<std::uint64_t>());
  auto text = [&](std::size_t i, std::string& out) {
    if (!at[i]->is_string()) return false;
    out = at[i]->get<std::string>();
    return true;
  };
  auto optional_text = [&](std::size_t i, std::optional<std::string>& out) {
    // A missing key and an explicit null both leave the value empty.
    if (!at[i] || at[i]->is_null()) return true;
    if (!at[i]->is_string()) return false;
    out = at[i]->get<std::string>();
    return true;
  };
  if (!text(1, b.dataDirectorySha256) || !text(2, b.proxyRouteSha256) || !text(3, b.proxyMode) ||
      !text(9, b.proofSha256))
    return bad();
  if (!at[4]->is_boolean()) return bad();
  b.authenticatedProxy = at[4]->get<bool>();
  // A missing flag keeps its default of false, but null is not a boolean and is refused.
  if (at[5]) {
    if (!at[5]->is_boolean()) return bad();
    b.managedProxyPool = at[5]->get<bool>();
  }
  if (!optional_text(6, b.managedProxyIdSha256) || !optional_text(7, b.confirmedProxyExitSha256)) return bad();
  if (at[8] && !at[8]->is_null()) {
    if (!at[8]->is_number_unsigned() || at[8]->get<std::uint64_t>() > 65535) return bad();
    b.debuggingPort = static_cast<std::uint16_t>(at[8]->get<std::uint64_t>());
  }
  return b;
}

// The static local builds the description once, on the first call, and later calls share it.
record::TypeRef process_identity_record_type() {
  static const record::TypeRef type = record::record(std::make_shared<record::RecordSpec>(record::RecordSpec{
      "ProcessIdentity",
      {record::required("pid", record::u32()), record::required("creationTime", record::u64()),
       record::required("executable", record::text())}}));
  return type;
}

// The field order here has to match kKeys and to_json, since the array form has no names.
record::TypeRef runtime_lease_binding_record_type() {
  using namespace record;
  static const TypeRef type = record::record(std::make_shared<RecordSpec>(RecordSpec{
      "BrowserRuntimeLeaseBinding",
      {required("formatVersion", u8()), required("dataDirectorySha256", text()), required("proxyRouteSha256", text()),
       required("proxyMode", text()), required("authenticatedProxy", boolean()),
       with_default("managedProxyPool", boolean(), false),
       with_default("managedProxyIdSha256", optional(text()), nullptr),
       with_default("confirmedProxyExitSha256", optional(text()), nullptr),
       required("debuggingPort", optional(u16())), required("proofSha256", text())}}));
  return type;
}

// The record reader validates the value first, so the typed gets below work on fields that already
// fit.
Result<ProcessIdentity> read_process_identity_record(const Json& value) {
  Json r = TRY(record::read_record_from_value(process_identity_record_type(), value));
  return ProcessIdentity{r["pid"].get<std::uint32_t>(), r["creationTime"].get<std::uint64_t>(),
                         r["executable"].get<std::string>()};
}

// Unlike runtime_lease_binding_from_json, errors here carry the record reader's own text. The
// proof is not checked here either.
Result<BrowserRuntimeLeaseBinding> read_runtime_lease_binding_record(const Json& value) {
  Json r = TRY(record::read_record_from_value(runtime_lease_binding_record_type(), value));
  BrowserRuntimeLeaseBinding b;
  b.formatVersion = r["formatVersion"].get<std::uint8_t>();
  b.dataDirectorySha256 = r["dataDirectorySha256"].get<std::string>();
  b.proxyRouteSha256 = r["proxyRouteSha256"].get<std::string>();
  b.proxyMode = r["proxyMode"].get<std::string>();
  b.authenticatedProxy = r["authenticatedProxy"].get<bool>();
  b.managedProxyPool = r["managedProxyPool"].get<bool>();
  if (!r["managedProxyIdSha256"].is_null()) b.managedProxyIdSha256 = r["managedProxyIdSha256"].get<std::string>();
  if (!r["confirmedProxyExitSha256"].is_null())
    b.confirmedProxyExitSha256 = r["confirmedProxyExitSha256"].get<std::string>();
  if (!r["debuggingPort"].is_null()) b.debuggingPort = r["debuggingPort"].get<std::uint16_t>();
  b.proofSha256 = r["proofSha256"].get<std::string>();
  return b;
}

}  // namespace dovevid::browser
