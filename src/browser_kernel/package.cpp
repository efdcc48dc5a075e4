/*
 * Checks kernel packages before anything is installed from them: the ZIP's structure, the
 * kernel.json inside it, and the detached signature document. Every archive name passes the path
 * rules, and the archive's file set must then equal the manifest's list. A signature document must
 * be byte for byte canonical and match the expected version and digests before its ECDSA signature
 * is tried. The detached and the installed signature take different routes to the same
 * verify_kernel_package_signature. Failures come back as messages, and the order of the checks
 * decides which one the user sees.
 */
#include "browser_kernel/package.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "browser_kernel/record_json.hpp"
#include "browser_kernel/store.hpp"
#include "platform/files.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

constexpr std::uint64_t kMaxEntries = 25000;
constexpr std::uint64_t kMaxDirectories = 5000;
// 512 MiB for one unpacked file.
constexpr std::uint64_t kMaxFileBytes = 536870912ull;
// The ZIP may hold the manifest besides the listed files, so this is the sum of the next two
// limits: 4294967296 + 4194304 = 4299161600. Change them together.
constexpr std::uint64_t kMaxZipTotal = 4299161600ull;
constexpr std::uint64_t kMaxManifestBytes = 4194304ull;
constexpr std::uint64_t kMaxManifestTotal = 4294967296ull;

struct ZipCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The reader's own confinement of a name: no NUL, no root or drive, ".." never above the top.
bool zip_name_confined(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  // Depth counts the folders entered so far. For a/../../b it goes 1, 0, -1 and the name is
  // refused; a/../b stays at zero or above and passes here, but validate_kernel_package_path
  // refuses it later.
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t sep = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

// Windows reserves these device names whatever the extension, so only the text before the first
// dot counts: con.txt and COM1.tar.gz match, lib.con and COM10 do not.
bool is_reserved_stem(std::string_view segment) {
  std::string stem = ascii_upper(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Works on code points, not bytes, so U+0085 is found in its two-byte form. Text that is not valid
// UTF-8 also returns true, which lets callers use this as an encoding check as well.
bool has_c0_c1(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) return true;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// Returns the path without its one trailing slash, so a directory entry lib/ yields lib. A caller
// that accepts only files can compare the result with its input, as the manifest check does. The
// limit of 512 counts bytes, not characters.
Result<std::string> validate_kernel_package_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/' || path.front() == '\\' ||
      path.find('\\') != std::string_view::npos || has_c0_c1(path))
    return fail("内核 ZIP 包含空、过长、绝对、反斜杠或控制字符路径");
  std::string text(path);
  // Cannot leave the text empty, because a lone slash was already refused by the leading slash
  // test.
  if (text.back() == '/') text.pop_back();
  if (text.find("//") != std::string::npos) return fail("内核 ZIP 包含空路径段");
  bool drive = text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) && text[1] == ':';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = text.find('/', start);
    // The segments are views into text, so text must stay unchanged until the last check on them
    // is done.
    segments.push_back(std::string_view(text).substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (drive || segments.front() == ".") return fail("内核 ZIP 包含路径穿越或非普通路径");
  for (auto s : segments)
    if (s == "..") return fail("内核 ZIP 包含路径穿越或非普通路径");
  for (auto s : segments) {
    // The empty test still matters after the search for double slashes: lib// loses one slash
    // above and would otherwise end in an empty segment. A dot segment after the first is caught
    // here by its final dot. Windows drops trailing dots and spaces, so such names could meet
    // another file there.
    if (s.empty() || s.back() == ' ' || s.back() == '.' || s.find(':') != std::string_view::npos || is_reserved_stem(s))
      return fail("内核 ZIP 包含 Windows 不安全路径名");
  }
  return text;
}

// Settles everything that can be judged from the manifest alone. summarize_kernel_package_manifest
// and the ZIP reader rely on it for decodable digests, unique paths and a total that cannot
// overflow.
Status validate_kernel_package_manifest(const KernelPackageManifest& m) {
  if (m.schemaVersion != 1) return fail("内核包清单版本不受支持");
  if (!is_kernel_version_number(m.version)) return fail("内核包版本号无效");
  if (m.files.empty() || m.files.size() > 20000) return fail("内核包文件数量为空或超限");
  std::unordered_set<std::string> folded;
  std::uint64_t total = 0;
  bool executable = false;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    std::string normal = TRY(validate_kernel_package_path(f.path));
    if (normal != f.path || f.path == "kernel.json") return fail("内核包清单文件路径不是规范形式");
    // Paths are compared byte by byte, so capitals come first: Lib/b, chrome, lib/a.so is a valid
    // order. The strict comparison also refuses exact duplicates.
    if (i > 0 && !(m.files[i - 1].path < f.path)) return fail("内核包清单文件必须按路径严格升序且不得重复");
    // Lib/a and lib/a pass the order test but would be one file on a file system that ignores
    // case, so the folded names must be unique too.
    auto lower = unicode_lower(f.path);
    if (!lower || !folded.insert(*lower).second) return fail("内核包清单包含大小写折叠后的重复路径");
    if (f.bytes > kMaxFileBytes || !is_sha256_hex(f.sha256)) return fail("内核包文件大小或 SHA-256 无效");
    total += f.bytes;
    // Tested after every addition. With each file limited to 512 MiB, the sum never gets far past
    // 4 GiB and cannot wrap.
    if (total > kMaxManifestTotal) return fail("内核包总解压字节数超限");
    // A root name that differs from kRootExecutable only in case is refused, not treated as an
    // ordinary file.
    if (ascii_lower(f.path) == kRootExecutable) {
      if (f.path != kRootExecutable || f.bytes == 0) return fail("内核包 chrome 名称或大小无效");
      executable = true;
    }
  }
  if (!executable) return fail("内核包清单缺少根 chrome");
  return ok();
}

// Computes the tree digest from the manifest without touching any file. Each file adds its path
// length as four little-endian bytes, the path, its size as eight bytes and the 32 raw digest
// bytes. For chrome that is 06 00 00 00, then 6 + 8 + 32 bytes, 50 in all. The length prefix keeps
// the end of one path from being read as the start of the next field.
Result<KernelTreeSummary> summarize_kernel_package_manifest(const KernelPackageManifest& m) {
  TRY(validate_kernel_package_manifest(m));
  Sha256 h;
  KernelTreeSummary out;
  for (const auto& f : m.files) {
    std::uint32_t n = static_cast<std::uint32_t>(f.path.size());
    char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                   static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    h.update(std::string_view(len, 4));
    h.update(f.path);
    h.update_u64_le(f.bytes);
    // Validation above has proved that this is a SHA-256 in hex, so the decoded value exists.
    // Hashing raw bytes makes the letter case of the hex irrelevant to the tree digest.
    h.update(*hex_decode(f.sha256));
    out.totalBytes += f.bytes;
    if (f.path == kRootExecutable) out.executableSha256 = ascii_lower(f.sha256);
  }
  auto d = h.finish();
  out.treeSha256 = hex_lower(d);
  out.fileCount = static_cast<std::uint32_t>(m.files.size());
  return out;
}

// Walks all entries first, collecting names and sizes, and only then unpacks kernel.json and
// compares the two. Of the file contents only the manifest is decompressed here; the other files
// are compared by path and stated size.
Result<KernelPackageManifest> read_kernel_zip_manifest(const fs::path& archive) {
  auto fd = pf::open_read_no_follow(archive);
  if (!fd) return fail(with_os_error("无法打开内核 ZIP：{}", fd.error()));
  int error = 0;
  // Ownership of the descriptor passes only on success. If the open fails, fd still holds it and
  // closes it on return.
  ZipPtr zip(zip_fdopen(fd->get(), ZIP_RDONLY, &error));
  if (!zip) return fail("内核包不是有效 ZIP");
  fd->release();  // the archive owns it now
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 1 || static_cast<std::uint64_t>(count) > kMaxEntries) return fail("内核 ZIP 项目数为空或超限");
  std::unordered_set<std::string> all_paths;
  std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> files;
  std::uint64_t directories = 0, total = 0;
  std::optional<zip_uint64_t> manifest_index;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name bytes as stored. Without it libzip may convert them from a
    // guessed encoding, and the UTF-8 check below would judge the converted text.
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail("无法读取内核 ZIP 项");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return fail("内核 ZIP 不允许加密项目");
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return fail("内核 ZIP 使用不受支持的压缩算法");
    const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) return fail("无法读取内核 ZIP 项");
    std::string raw(raw_name);
    if (!zip_name_confined(raw)) return fail("内核 ZIP 路径未通过封闭路径校验");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0)
      return fail("无法读取内核 ZIP 项");
    if (attributes != 0 && opsys == ZIP_OPSYS_UNIX) {
      // On Unix the upper 16 bits hold the file mode. Mode 0100644 masks to 0100000, a regular
      // file, and 0040000 is a directory; a symbolic link gives 0120000 and is refused. Zero means
      // that no type was recorded.
      std::uint32_t type = (attributes >> 16) & 0170000;
      if (type != 0 && type != 0100000 && type != 0040000) return fail("内核 ZIP 不允许符号链接或特殊文件");
    }
    if (!is_valid_utf8(raw)) return fail("内核 ZIP 路径必须是 UTF-8");
    std::string path = TRY(validate_kernel_package_path(raw));
    auto lower = unicode_lower(path);
    // Directories are entered here as well, so a folder lib/ and a file LIB count as the same
    // path.
    if (!lower || !all_paths.insert(*lower).second) return fail("内核 ZIP 包含大小写折叠后的重复路径");
    if (raw.back() == '/') {
      // Directory entries must be empty and are left out of files, so the manifest does not have
      // to list them.
      if (++directories > kMaxDirectories || st.size != 0) return fail("内核 ZIP 目录数量或目录项大小无效");
      continue;
    }
    if (st.size > kMaxFileBytes) return fail("内核 ZIP 单文件解压体积超限");
    total += st.size;
    if (total > kMaxZipTotal) return fail("内核 ZIP 总解压体积超限");
    if (path == "kernel.json") {
      // The size is bounded here because the buffer for the manifest is later allocated from it.
      if (raw != "kernel.json" || st.size == 0 || st.size > kMaxManifestBytes) return fail("内核 ZIP 根 kernel.json 名称或体积无效");
      manifest_index = static_cast<zip_uint64_t>(i);
    }
    // Keyed by the folded path but keeping the exact one, so a file that differs only in case is
    // reported as a mismatch and not as missing.
    files[*lower] = {path, st.size};
  }
  if (!manifest_index) return fail("内核 ZIP 缺少根 kernel.json");
  zip_stat_t mst;
  zip_stat_init(&mst);
  zip_stat_index(zip.get(), *manifest_index, ZIP_FL_ENC_RAW, &mst);
  // Declared after zip, so it is destroyed first, while the archive is still open.
  ZipFilePtr entry(zip_fopen_index(zip.get(), *manifest_index, 0));
  if (!entry) return fail("无法读取内核 ZIP 清单");
  std::string bytes(static_cast<std::size_t>(mst.size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // One call may return fewer bytes than asked for, so the loop goes on until the stated size is
    // reached or the data ends.
    zip_int64_t n = zip_fread(entry.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return fail("无法解压内核包清单");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  // Asks for one byte beyond the stated size. A byte means the entry is longer than it claims;
  // reaching the end also lets libzip report a checksum error.
  zip_int64_t more = zip_fread(entry.get(), &extra, 1);
  if (more < 0) return fail("无法解压内核包清单");
  if (got != bytes.size() || more > 0) return fail("内核包清单解压结果被截断");
  auto manifest = read_kernel_package_manifest(bytes);
  if (!manifest) return fail("内核包清单不是严格可解析的 JSON");
  TRY(validate_kernel_package_manifest(*manifest));
  // The extra one is kernel.json, which cannot list itself: two listed files need three in the
  // ZIP. Since listed paths are unique, equal counts plus the lookups below prove that the sets
  // are the same.
  if (files.size() != manifest->files.size() + 1) return fail("内核 ZIP 文件集与清单不一致");
  for (const auto& f : manifest->files) {
    auto it = files.find(*unicode_lower(f.path));
    if (it == files.end()) return fail("内核 ZIP 缺少清单声明文件");
    if (it->second.first != f.path || it->second.second != f.bytes) return fail("内核 ZIP 文件路径或大小与清单不一致");
  }
  return *manifest;
}

// ---- signature documents ----

namespace {

// Part of the signed bytes, so a changed character here makes existing signatures fail.
constexpr std::string_view kSignedPrefix = "Dovevid Chromium Kernel Package ECDSA-P256-SHA256 v1";
constexpr std::array<std::uint8_t, 26> kSpkiHeader{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                   0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                   0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

constexpr std::array<FieldSpec, 8> kSignatureFields{{
    {"formatVersion", FieldType::U8, true},
    {"packageFormat", FieldType::String, true},
    {"version", FieldType::String, true},
    {"algorithm", FieldType::String, true},
    {"archiveSha256", FieldType::String, true},
    {"publicKeySpkiSha256", FieldType::String, true},
    {"publicKeySpkiBase64", FieldType::String, true},
    {"signatureBase64", FieldType::String, true},
}};
constexpr RecordSpec kSignatureSpec{"ChromiumKernelPackageSignature", kSignatureFields};

Result<ChromiumKernelPackageSignature> parse_signature_document(std::string_view bytes) {
  auto node = TRY(parse_record_json(bytes));
  // Other JSON values are refused before read_record looks for fields.
  if (node.kind != JsonNode::Kind::Object) return fail("not an object");
  auto f = TRY(read_record(node, kSignatureSpec));
  return ChromiumKernelPackageSignature{static_cast<std::uint8_t>(f[0].number), f[1].text, f[2].text, f[3].text,
                                        f[4].text, f[5].text, f[6].text, f[7].text};
}

bool upper_digest(std::string_view text) { return is_sha256_hex(text) && ascii_upper(text) == text; }

// Takes the message itself, since OpenSSL does the SHA-256 hashing. The pointer p is moved forward
// by the key parser and must end exactly at the end of the data, so bytes after the key are
// refused. Only a result of 1 is success; 0 is a wrong signature and negative values are errors.
bool ecdsa_verify(std::string_view spki, std::string_view message, std::string_view der_signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())),
                                                           &EVP_PKEY_free);
  if (!key || p != reinterpret_cast<const unsigned char*>(spki.data()) + spki.size()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()), der_signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// Defines the one accepted spelling of a signature document: this field order, two-space indent
// and a final newline. The verifier compares its output with the input bytes, so a change in
// layout here would refuse documents already written.
std::string canonical_signature_document(const ChromiumKernelPackageSignature& d) {
  std::string out = "{\n";
  out += "  \"formatVersion\": " + std::to_string(d.formatVersion) + ",\n";
  out += "  \"packageFormat\": " + json_quote(d.packageFormat) + ",\n";
  out += "  \"version\": " + json_quote(d.version) + ",\n";
  out += "  \"algorithm\": " + json_quote(d.algorithm) + ",\n";
  out += "  \"archiveSha256\": " + json_quote(d.archiveSha256) + ",\n";
  out += "  \"publicKeySpkiSha256\": " + json_quote(d.publicKeySpkiSha256) + ",\n";
  out += "  \"publicKeySpkiBase64\": " + json_quote(d.publicKeySpkiBase64) + ",\n";
  out += "  \"signatureBase64\": " + json_quote(d.signatureBase64) + "\n";
  return out + "}\n";
}

// The signature covers the prefix, a zero byte, the version, a zero byte and the 32 raw bytes of
// the archive digest. The zero bytes keep the version apart from its neighbours. If the hex cannot
// be decoded the last part is empty; the verifier checks the digest's form before it calls this.
std::string kernel_package_signed_message(std::string_view version, std::string_view archive_sha256_hex) {
  std::string m(kSignedPrefix);
  m += '\0';
  m += version;
  m += '\0';
  m += hex_decode(archive_sha256_hex).value_or(std::string());
  return m;
}

Result<std::string> decode_kernel_signature_base64(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  if (text.empty() || text.size() > 4096) return fail("内核包签名 Base64 编码无效");
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '='))
      return fail("内核包签名 Base64 编码无效");
  auto decoded = base64_decode(text);
  if (!decoded) return fail("内核包签名 Base64 无法解码");
  // Encoding the result again must give the same text. QQ== and QR== can both decode to the letter
  // A, but only QQ== is what the encoder writes, so each value has a single accepted spelling.
  if (decoded->size() < min_bytes || decoded->size() > max_bytes || base64_encode(*decoded) != text)
    return fail("内核包签名 Base64 不是规范编码或长度无效");
  return *decoded;
}

// The expected values come from the caller and may be in either letter case, while the digests
// inside the document must be upper case. The returned record carries the digest of the whole
// document and its own copy of the bytes, so it does not depend on the view passed in.
Result<VerifiedKernelPackageSignature> verify_kernel_package_signature(std::string_view bytes,
                                                                       std::string_view expected_version,
                                                                       std::string_view expected_archive,
                                                                       std::string_view expected_spki) {
  // 0xEF is the first byte of a UTF-8 byte order mark. The empty test must come first, because
  // front and back need at least one byte.
  if (bytes.empty() || bytes.size() > 16384 || static_cast<unsigned char>(bytes.front()) == 0xEF ||
      bytes.find('\0') != std::string_view::npos || bytes.back() != '\n')
    return fail("内核包签名文档字节格式无效");
  auto doc = parse_signature_document(bytes);
  if (!doc) return fail("内核包签名文档不是严格可解析的 JSON");
  // Refuses other spacing, field order or escapes even where the JSON means the same.
  if (canonical_signature_document(*doc) != bytes) return fail("内核包签名文档不是规范 JSON");
  if (doc->formatVersion != 1 || doc->packageFormat != kPackageFormat || doc->algorithm != kSignatureAlgorithm ||
      !is_kernel_version_number(doc->version) || doc->version != expected_version || !upper_digest(doc->archiveSha256) ||
      doc->archiveSha256.size() != expected_archive.size() || !ascii_iequals(doc->archiveSha256, expected_archive) ||
      !upper_digest(doc->publicKeySpkiSha256) || doc->publicKeySpkiSha256.size() != expected_spki.size() ||
      !ascii_iequals(doc->publicKeySpkiSha256, expected_spki))
    return fail("内核包签名文档格式、版本或独立固定值不匹配");
  // The length is fixed: 26 header bytes, one 0x04 that marks an uncompressed point, and two
  // coordinates of 32 bytes, 26 + 1 + 64 = 91. The substr and index below rely on it.
  std::string spki = TRY(decode_kernel_signature_base64(doc->publicKeySpkiBase64, 91, 91));
  if (std::string_view(spki).substr(0, 26) != std::string_view(reinterpret_cast<const char*>(kSpkiHeader.data()), 26) ||
      static_cast<unsigned char>(spki[26]) != 0x04)
    return fail("内核包签名公钥不是规范 NIST P-256 SPKI");
  if (sha256_upper_hex(spki) != doc->publicKeySpkiSha256) return fail("内核包签名公钥 SPKI SHA-256 不匹配");
  // The signature is DER, whose length varies with its two integers. The longest P-256 form is 2 +
  // 35 + 35 = 72 bytes.
  std::string signature = TRY(decode_kernel_signature_base64(doc->signatureBase64, 68, 72));
  if (!ecdsa_verify(spki, kernel_package_signed_message(doc->version, doc->archiveSha256), signature))
    return fail("内核包 ECDSA 签名与版本或 ZIP 摘要不一致");
  return VerifiedKernelPackageSignature{doc->archiveSha256, sha256_upper_hex(bytes), doc->publicKeySpkiSha256,
                                        std::string(bytes)};
}

// Loads the signature file named in an import request. Form and pinned values are checked before
// the disk is touched, then the file's kind and size, then its digest, and the signature last.
Result<DetachedKernelPackageSignature> load_detached_kernel_package_signature(const DetachedSignatureRequest& request,
                                                                             const fs::path& canonical_archive,
                                                                             std::string_view archive_sha256) {
  std::string path = trim_unicode_whitespace(request.signaturePath);
  std::string expected_doc = trim_unicode_whitespace(request.expectedSignatureSha256);
  std::string expected_spki = trim_unicode_whitespace(request.expectedSigningPublicKeySpkiSha256);
  std::string expected_version = trim_unicode_whitespace(request.expectedPackageVersion);
  if (path.empty() || path.size() > 1024 || has_c0_c1(path) || !is_sha256_hex(expected_doc) ||
      !is_sha256_hex(expected_spki) || !is_kernel_version_number(expected_version))
    return fail("内核包版本、签名路径或签名固定值无效");
  fs::path p(path);
  std::string name = p.filename().string();
  // The suffix is nine characters long, so the length test must precede the subtraction, which
  // would wrap for shorter names. Upper-case spellings of the suffix are accepted.
  if (path.front() != '/' || !is_valid_utf8(name) || name.size() < 9 ||
      ascii_lower(std::string_view(name).substr(name.size() - 9)) != ".sig.json")
    return fail("内核包签名必须是绝对路径的 .sig.json 文件");
  auto info = pf::stat_no_follow(p);
  if (!info) return fail(with_os_error("无法读取内核包签名元数据：{}", info.error()));
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > 16384)
    return fail("内核包签名必须是大小受限的普通文件");
  auto canonical = pf::final_path(p);
  if (!canonical) return fail(with_os_error("无法规范化内核包签名文件：{}", canonical.error()));
  // The same file under two names is the same file: identities decide, not the spelling of the paths.
  auto archive_info = pf::stat_no_follow(canonical_archive);
  if (*canonical == canonical_archive || (archive_info && archive_info->same_file(*info)))
    return fail("内核 ZIP 与签名文档不能是同一个文件");
  std::string bytes = TRY(read_bounded_kernel_file(*canonical, 16384, "内核包签名文档"));
  // Ties the import to one exact document, before anything inside it is parsed.
  if (!ascii_iequals(sha256_upper_hex(bytes), expected_doc)) return fail("内核包签名文档 SHA-256 与预期值不一致");
  auto verified = TRY(verify_kernel_package_signature(bytes, expected_version, archive_sha256, expected_spki));
  return DetachedKernelPackageSignature{*canonical, std::move(verified)};
}

// An empty optional means that the kernel has no signature file, which is not an error. Every
// other failure to look at the file is one, so callers can tell unsigned from unreadable.
Result<std::optional<VerifiedKernelPackageSignature>> read_installed_package_signature(const fs::path& folder,
                                                                                      std::string_view label) {
  fs::path file = folder / "package-signature.json";
  auto info = pf::stat_no_follow(file);
  if (!info) {
    if (info.error() == ENOENT) return std::optional<VerifiedKernelPackageSignature>{};
    return fail(with_os_error("无法读取已安装内核包签名元数据：{}", info.error()));
  }
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > 16384)
    return fail("已安装内核包签名不是大小受限的普通文件");
  // The read applies the size limit again, so it holds even if the file grew after the metadata
  // was taken.
  auto read = pf::read_regular_file_bounded(file, 16384);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::Io)
      return fail(with_os_error("无法读取已安装内核包签名：{}", read.error().error_number));
    return fail("已安装内核包签名不是大小受限的普通文件");
  }
  auto doc = parse_signature_document(read->bytes);
  if (!doc) return fail("已安装内核包签名不是严格可解析的 JSON");
  auto version = is_kernel_version_label(label);
  if (!version) return fail("内核修订目录无效");
  if (auto plus = label.find('+'); plus != std::string_view::npos) {
    std::string_view suffix = label.substr(plus + 1);
    if (suffix.size() != 16 || !is_sha256_hex(doc->archiveSha256) ||
        !ascii_iequals(std::string_view(doc->archiveSha256).substr(0, 16), suffix))
      return fail("内核修订目录与包签名摘要不一致");
  }
  // The version comes from the label, but the archive and key digests come from the document
  // itself. Success therefore shows that the document is consistent and signed for this version by
  // the key it names; whether that key is accepted is not decided here.
  auto verified = TRY(verify_kernel_package_signature(read->bytes, *version, doc->archiveSha256, doc->publicKeySpkiSha256));
  return std::optional<VerifiedKernelPackageSignature>(std::move(verified));
}

}  // namespace dovevid::browser_kernel
