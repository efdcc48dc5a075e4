/*
 * Decides whether a release offered by the update server may be used. A JSON envelope is
 * Base64-decoded, its minisign signature is checked against the update key, and only then are the
 * decoded bytes parsed as a manifest. The kernel check builds on that: it applies fixed limits,
 * compares the minimum client version with this program's own, and ties the envelope's unsigned
 * members (url, version, package signature) to signed values. The first failure ends the work with
 * its own message. The only mutable shared state is the replacement key, guarded by a mutex.
 */
#include "cloud_update/release_manifest.hpp"

#include <sodium.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/record_reader.hpp"
#include "base/text.hpp"
#include "browser_kernel/store.hpp"
#include "config/app_config.hpp"

namespace dovevid::cloud_update {

namespace {

// Guards g_key_override, which one thread may replace while another verifies a manifest.
std::mutex g_key_mutex;
std::optional<std::string> g_key_override;

// Returns an owned copy, so the result outlives `text`; input of nothing but blanks gives an empty
// string.
std::string trim_ascii(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The views point into `text`, which must outlive them. A final newline adds no extra line, but
// blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Both members hold raw bytes, not Base64 or hex.
struct MinisignPublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};
struct MinisignSignature {
  std::string algorithm;  // "Ed" (legacy) or "ED" (pre-hashed)
  std::string key_id;
  std::string signature;  // 64 bytes
  // Kept exactly as it stood after the prefix, because the global signature covers these bytes.
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// Accepts the text of a minisign public key file, with or without its comment line. Any failure
// gives no key rather than a partly filled one.
std::optional<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // An optional comment line, then the key line.
  std::size_t at = 0;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) at = 1;
  if (at >= lines.size()) return std::nullopt;
  // Only blank lines may follow the key, so a file holding two keys is refused instead of silently
  // using the first.
  for (std::size_t i = at + 1; i < lines.size(); ++i)
    if (!trim_ascii(lines[i]).empty()) return std::nullopt;
  auto raw = base64_decode(trim_ascii(lines[at]));
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The tag is "Ed" here even though
  // the signatures accepted later carry "ED": minisign marks its keys the same way for both
  // signing modes.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  return MinisignPublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// Expects the four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature. Blank lines at the end are dropped first, so the count of four is exact.
std::optional<MinisignSignature> read_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && trim_ascii(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  // The space after the colon belongs to the prefix. If it stayed in the comment, the global
  // signature would not match.
  constexpr std::string_view trusted = "trusted comment: ";
  if (!lines[2].starts_with(trusted)) return std::nullopt;
  auto raw = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
  // bytes with no header.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
  std::string algorithm = raw->substr(0, 2);
  // Both tags parse, so a legacy "Ed" signature is turned down in minisign_verify and reported as
  // failed verification, not as a malformed signature.
  if (algorithm != "Ed" && algorithm != "ED") return std::nullopt;
  return MinisignSignature{algorithm, raw->substr(2, 8), raw->substr(10, 64),
                           std::string(lines[2].substr(trusted.size())), *global};
}

// Checks no lengths itself: libsodium reads 64 bytes of signature and 32 of key, which the two
// readers above guarantee.
bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Pre-hashed signatures only: Ed25519 over BLAKE2b-512 of the data, then the global signature over the
// signature and its trusted comment.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  // sodium_init returns 1 when the library is already initialised, so calling it for every
  // manifest is fine and only a negative value is a failure.
  if (sodium_init() < 0) return false;
  if (sig.algorithm != "ED" || sig.key_id != key.key_id) return false;
  // The maximum output is 64 bytes, which makes this BLAKE2b-512. The length is an input to
  // BLAKE2b, so a shorter digest would be a different hash, not a prefix of this one.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0) != 0)
    return false;
  if (!ed25519_verify(sig.signature, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), key.key))
    return false;
  // The message is the 64 raw signature bytes followed directly by the comment, so a trusted
  // comment can't be moved to another signature.
  return ed25519_verify(sig.global_signature, sig.signature + sig.trusted_comment, key.key);
}

// Built once, on first use; initialisation of a function-local static is thread-safe.
const record::TypeRef& release_manifest_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ReleaseManifest";
    // The last four members may be left out and then read as null, so such a manifest passes here
    // and is judged by the kernel rules. Members beyond these twelve make the read fail.
    spec->fields = {
        record::required("formatVersion", record::u8()),
        record::required("kind", record::text()),
        record::required("version", record::text()),
        record::required("channel", record::text()),
        record::required("platform", record::text()),
        record::required("notes", record::text()),
        record::required("bytes", record::u64()),
        record::required("sha256", record::text()),
        record::with_default("expandedBytes", record::optional(record::u64()), nullptr),
        record::with_default("signingPublicKeySpkiSha256", record::optional(record::text()), nullptr),
        record::with_default("signatureSha256", record::optional(record::text()), nullptr),
        record::with_default("minimumClientVersion", record::optional(record::text()), nullptr),
    };
    return record::record(spec);
  }();
  return type;
}

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}
std::optional<std::uint64_t> optional_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// Takes "0" and "10" but not "", "01", "-1", "1a" or a number above 64 bits. The comparison with
// the end pointer catches trailing characters, at which from_chars merely stops.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty part is refused, which is how "1.0.0-" and "1.0.0-a..b" fail.
bool identifier_characters(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives at least one part and keeps empty ones, leaving it to the callers to refuse them: "1..2"
// gives "1", "" and "2".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// Returns a copy made under the lock, so a later replacement can't change a key already in use.
std::string update_public_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_key_override) return *g_key_override;
  return std::string(config::kUpdateSigningPublicKey);
}

// Whatever is stored counts as a replacement, an empty string included; it does not bring the
// compiled-in key back.
void set_update_public_key_for_tools(std::string key) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_key_override = std::move(key);
}

Result<std::string> update_origin() {
  std::string origin(config::kUpdateOrigin);
  // A variable that is set but empty counts as unset.
  if (const char* set = std::getenv("DOVEVID_UPDATE_ORIGIN"); set && *set) origin = set;
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return fail("更新服务地址无效");
  std::string_view rest = std::string_view(origin).substr(scheme.size());
  if (rest.empty()) return fail("更新服务地址无效");
  std::string_view host = rest;
  std::string_view port;
  // A bracketed IPv6 address contains colons, so the port is sought only after the bracket:
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("更新服务地址无效");
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("更新服务地址无效");
      port = after.substr(1);
      if (port.empty()) return fail("更新服务地址无效");
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail("更新服务地址无效");
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The value is wider than 16 bits so that 70000 parses and is then refused by the range. The
    // end check also refuses a path after the port, as in "443/x".
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("更新服务地址无效");
  }
  if (host.empty()) return fail("更新服务地址无效");
  // Slash, "@" and "?" are not in this set, so a path, user name or query can't slip into the
  // origin that download addresses are built from.
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
          c == '[' || c == ']' || c == ':'))
      return fail("更新服务地址无效");
  return origin;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" the dash starts
  // no pre-release. It is checked but not kept, so it has no effect on ordering.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(text.substr(plus + 1)))
      if (!identifier_characters(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!identifier_characters(part)) return std::nullopt;
      // This also refuses digits that overflow 64 bits, so every all-digit part kept in `pre` can
      // be converted again when versions are compared.
      if (all_digits(part) && !numeric_identifier(part)) return std::nullopt;  // leading zero
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_identifier(core[0]), minor = numeric_identifier(core[1]), patch = numeric_identifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release orders below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // The first differing identifier decides. "alpha.2" orders below "alpha.10" because both second
  // parts are numbers, and "alpha.1" below "alpha.beta" because a number precedes text.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    auto x = all_digits(a.pre[i]) ? numeric_identifier(a.pre[i]) : std::nullopt;
    auto y = all_digits(b.pre[i]) ? numeric_identifier(b.pre[i]) : std::nullopt;
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (x || y) {
      return x ? -1 : 1;  // numeric identifiers order below alphanumeric ones
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // With all shared parts equal, the shorter list is lower: "alpha" before "alpha.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

Result<ReleaseManifest> verify_signed_release_manifest(const Json& envelope) {
  // Yields null for a missing member and for an envelope that isn't an object, so both end in the
  // caller's ordinary error.
  auto member = [&](const char* name) -> const Json* {
    if (!envelope.is_object()) return nullptr;
    auto it = envelope.find(name);
    return it == envelope.end() ? nullptr : &*it;
  };
  const Json* payload = member("payload");
  // Limits the text before decoding; 48000 Base64 characters decode to at most 36000 bytes.
  if (!payload || !payload->is_string() || payload->get_ref<const std::string&>().size() > 48000)
    return fail("内核发布清单无效");
  auto data = base64_decode(payload->get_ref<const std::string&>());
  if (!data) return fail("发布清单编码无效");
  const Json* signature = member("manifestSignature");
  if (!signature || !signature->is_string() || signature->get_ref<const std::string&>().size() > 16000)
    return fail("发布清单缺少签名");
  // The key is Base64 twice over: the outer layer wraps the whole key file, whose key line is
  // Base64 again.
  std::string key_b64 = trim_ascii(update_public_key());
  auto key_text = key_b64.empty() ? std::nullopt : base64_decode(key_b64);
  if (!key_text) return fail("内置更新公钥无效");
  if (!is_valid_utf8(*key_text)) return fail("更新公钥编码无效");
  auto signature_text = base64_decode(signature->get_ref<const std::string&>());
  if (!signature_text) return fail("清单签名编码无效");
  if (!is_valid_utf8(*signature_text)) return fail("清单签名格式无效");
  auto key = read_minisign_public_key(*key_text);
  if (!key) return fail("更新信任根无效");
  auto sig = read_minisign_signature(*signature_text);
  if (!sig) return fail("更新清单签名无效");
  // The signature covers the decoded bytes, and those same bytes are parsed next, so no
  // re-encoding comes between what was signed and what is read.
  if (!minisign_verify(*key, *sig, *data)) return fail("更新清单未通过官方签名验证");
  auto read = record::read_record_from_text(release_manifest_type(), *data);
  if (!read) return fail("更新清单字段不兼容");
  const Json& m = *read;
  ReleaseManifest out;
  out.formatVersion = m.at("formatVersion").get<std::uint8_t>();
  out.kind = m.at("kind").get<std::string>();
  out.version = m.at("version").get<std::string>();
  out.channel = m.at("channel").get<std::string>();
  out.platform = m.at("platform").get<std::string>();
  out.notes = m.at("notes").get<std::string>();
  out.bytes = m.at("bytes").get<std::uint64_t>();
  out.sha256 = m.at("sha256").get<std::string>();
  out.expandedBytes = optional_number(m.at("expandedBytes"));
  out.signingPublicKeySpkiSha256 = optional_text(m.at("signingPublicKeySpkiSha256"));
  out.signatureSha256 = optional_text(m.at("signatureSha256"));
  out.minimumClientVersion = optional_text(m.at("minimumClientVersion"));
  return out;
}

Result<ReleaseManifest> check_kernel_release_manifest(const Json& item) {
  ReleaseManifest m = TRY(verify_signed_release_manifest(item));
  // Both size limits are inclusive, 2 GiB packed and 4 GiB expanded. expandedBytes is optional in
  // the record but required here, and is tested before it is dereferenced.
  const bool in_range = m.formatVersion == 1 && m.kind == "kernel" && m.platform == kReleasePlatform &&
                        (m.channel == "stable" || m.channel == "preview") &&
                        browser_kernel::is_kernel_version_number(m.version) && is_hex_text(m.sha256, 64) &&
                        m.bytes >= 1 && m.bytes <= 2147483648ull && m.expandedBytes && *m.expandedBytes >= 1 &&
                        *m.expandedBytes <= 4294967296ull;
  if (!in_range) return fail("内核发布清单超出允许范围");
  if (m.minimumClientVersion) {
    auto minimum = parse_semantic_version(*m.minimumClientVersion);
    if (!minimum) return fail("内核最低客户端版本无效");
    auto own = parse_semantic_version(config::kAppVersion);
    if (!own) return fail("客户端版本无效");
    // With an own version of 11.0.28, a minimum of 11.0.28 passes and 11.0.29 is refused. An
    // absent minimum sets no limit.
    if (compare_semantic_versions(*own, *minimum) < 0)
      return fail("请先更新Dovevid客户端至 " + *m.minimumClientVersion + " 或更高版本");
  }
  std::string origin = TRY(update_origin());
  // The digest is lowered for the path, so the manifest may spell it in either case, but the
  // item's url must match this string exactly.
  const std::string expected_url = origin + "/downloads/managed/" + ascii_lower(m.sha256) + ".zip";
  // Calling find directly is fine here: verification succeeds only for an object.
  auto url = item.find("url");
  auto version = item.find("version");
  if (url == item.end() || !url->is_string() || url->get_ref<const std::string&>() != expected_url ||
      version == item.end() || !version->is_string() || version->get_ref<const std::string&>() != m.version)
    return fail("内核下载地址或版本与签名清单不一致");
  auto signature = item.find("signature");
  if (signature == item.end() || !signature->is_string() || signature->get_ref<const std::string&>().size() > 16000)
    return fail("内核包签名缺失");
  // The package signature document lies outside the signed payload. Hashing its exact text and
  // comparing with the signed digest binds it to the release; the public key digest is only
  // checked for its form here.
  const std::string signature_digest = sha256_lower_hex(signature->get_ref<const std::string&>());
  if (!m.signatureSha256 || !same_ignoring_case(*m.signatureSha256, signature_digest) ||
      !m.signingPublicKeySpkiSha256 || !is_hex_text(*m.signingPublicKeySpkiSha256, 64))
    return fail("内核包签名摘要与发布清单不一致");
  return m;
}

}  // namespace dovevid::cloud_update
