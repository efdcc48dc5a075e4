/*
 * Exercises kernel package checks and the publisher policy store against real files: path and
 * manifest rules, ZIP archives, signature documents, and the two-copy policy. Each fixture builds
 * its input on disk with the zip, python3 or openssl tools or by writing bytes, then compares the
 * exact error text, so a reworded message or a reordered check shows up here. Archive and
 * signature cases start from an accepted input and change it, to show which check answers first.
 * Policy cases also compare the files left behind, because loading may repair one copy from the
 * other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser_kernel/kernel_fixture.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/store.hpp"

namespace dovevid::browser_kernel {
namespace {

using testing::KernelFixture;
using testing::quote;
using testing::run_capture;

// Reads in binary so that digests and byte comparisons see the file as stored; a file that cannot
// be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
// before the next statement reads it or starts a tool on it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Pins which rule answers first when a path breaks several. "a//" loses one trailing slash and is
// then refused as an unsafe name, while "a//b" is reported as an empty segment; "C:x" looks like a
// drive prefix, but "1:b" has no letter before the colon and falls through to the unsafe-name
// rule.
TEST(KernelPackagePaths, Rules) {
  struct Case { const char* path; const char* error; };
  // The accepted rows at the end mark the edges of the reserved-name rule: COM0 is no device name,
  // and CONX.txt merely begins like one.
  for (const Case& c : std::initializer_list<Case>{
           {"a//b", "内核 ZIP 包含空路径段"},
           {"a//", "内核 ZIP 包含 Windows 不安全路径名"},
           {"../a", "内核 ZIP 包含路径穿越或非普通路径"},
           {"./a", "内核 ZIP 包含路径穿越或非普通路径"},
           {"a/./b", "内核 ZIP 包含 Windows 不安全路径名"},
           {"CON.txt", "内核 ZIP 包含 Windows 不安全路径名"},
           {"lpt1", "内核 ZIP 包含 Windows 不安全路径名"},
           {"x/aux.dll", "内核 ZIP 包含 Windows 不安全路径名"},
           {"x/a:b", "内核 ZIP 包含 Windows 不安全路径名"},
           {"dot.", "内核 ZIP 包含 Windows 不安全路径名"},
           {"space ", "内核 ZIP 包含 Windows 不安全路径名"},
           {"C:x", "内核 ZIP 包含路径穿越或非普通路径"},
           {"a:b", "内核 ZIP 包含路径穿越或非普通路径"},
           {"1:b", "内核 ZIP 包含 Windows 不安全路径名"},
           {"/abs", "内核 ZIP 包含空、过长、绝对、反斜杠或控制字符路径"},
           {"a\\b", "内核 ZIP 包含空、过长、绝对、反斜杠或控制字符路径"},
           {"a\x01", "内核 ZIP 包含空、过长、绝对、反斜杠或控制字符路径"},
           {"", "内核 ZIP 包含空、过长、绝对、反斜杠或控制字符路径"},
           {"COM0", nullptr},
           {"CONX.txt", nullptr},
           {".config", nullptr},
           {"dir/", nullptr}}) {
    // Rows with a null error must be accepted; the others must give exactly that message.
    auto r = validate_kernel_package_path(c.path);
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.path;
    else EXPECT_TRUE(r) << c.path << ": " << r.error();
  }
  // A directory entry is returned without its trailing slash, so "dir/" and "dir" come out as the
  // same path.
  EXPECT_EQ(*validate_kernel_package_path("dir/"), "dir");
  // 512 bytes is the longest accepted path, and one more is refused.
  EXPECT_TRUE(validate_kernel_package_path(std::string(512, 'a')));
  EXPECT_FALSE(validate_kernel_package_path(std::string(513, 'a')));
}

// Covers the file list rules one at a time, then fixes the byte layout that the tree digest is
// computed over.
TEST(KernelPackageManifestRules, OrderCaseAndRoot) {
  std::string d(64, 'a');
  // Wraps a file list in an otherwise valid manifest, so that the list alone can cause the
  // failure.
  auto check = [&](std::vector<KernelPackageFile> files) {
    return validate_kernel_package_manifest(KernelPackageManifest{1, "1.2.3.4", std::move(files)});
  };
  EXPECT_EQ(check({{"b", 1, d}, {"a", 1, d}, {"chrome", 1, d}}).error(), "内核包清单文件必须按路径严格升序且不得重复");
  // "A" (0x41) sorts before "a" (0x61), so this list passes the strict order check and only the
  // case-folding check can catch it.
  EXPECT_EQ(check({{"A", 1, d}, {"a", 1, d}, {"chrome", 1, d}}).error(), "内核包清单包含大小写折叠后的重复路径");
  // A root file that matches only after case folding is refused with its own message rather than
  // being reported as missing.
  EXPECT_EQ(check({{"Chrome", 1, d}}).error(), "内核包 chrome 名称或大小无效");
  EXPECT_EQ(check({{"bin/chrome", 1, d}}).error(), "内核包清单缺少根 chrome");
  // The list is in order and has its root chrome; it fails because the manifest may not list
  // kernel.json itself.
  EXPECT_EQ(check({{"chrome", 1, d}, {"kernel.json", 1, d}}).error(), "内核包清单文件路径不是规范形式");
  EXPECT_EQ(check({}).error(), "内核包文件数量为空或超限");
  EXPECT_EQ(validate_kernel_package_manifest(KernelPackageManifest{2, "1.2.3.4", {{"chrome", 1, d}}}).error(), "内核包清单版本不受支持");

  // One entry "chrome" of 1 byte: 06 00 00 00, the path, 01 00.. and the raw digest; either case, same summary.
  std::string upper_d = ascii_upper(sha256_lower_hex("x"));
  // The digest is given in upper case here and in lower case for the second summary; both must
  // hash to the same tree because the raw 32 bytes go into the input, not the hex text.
  auto a = *summarize_kernel_package_manifest(KernelPackageManifest{1, "1.2.3.4", {{"chrome", 1, upper_d}}});
  auto b = *summarize_kernel_package_manifest(KernelPackageManifest{1, "1.2.3.4", {{"chrome", 1, sha256_lower_hex("x")}}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.executableSha256, sha256_lower_hex("x"));
  // The explicit lengths 4 and 8 keep the zero bytes, which a plain C string conversion would cut
  // off. The input is 4 + 6 + 8 + 32 = 50 bytes long.
  std::string input = std::string("\x06\x00\x00\x00", 4) + "chrome" + std::string("\x01\0\0\0\0\0\0\0", 8) +
                      *hex_decode(sha256_lower_hex("x"));
  EXPECT_EQ(a.treeSha256, sha256_lower_hex(input));
}

// Supplies a scratch folder, an archive builder and a manifest builder. Members are read from the
// same folder that receives the archives, so tests name them by relative path.
class KernelArchiveTest : public KernelFixture {
 protected:
  fs::path folder() {
    fs::path f = root() / "zip";
    fs::create_directories(f);
    return f;
  }
  // Info-ZIP zip run inside the folder.
  fs::path zip(const std::string& name, const std::string& switches, const std::string& members) {
    // Info-ZIP updates an archive that already exists, so every call in a test needs its own name
    // or the members of an earlier case would stay inside.
    fs::path archive = folder() / name;
    run_capture("cd " + quote(folder().string()) + " && zip -q " + switches + " " + quote(archive.string()) + " " + members + " 2>&1");
    return archive;
  }
  // Keeps the order of its argument and does not sort, so a caller with several files has to pass
  // them in ascending path order to get a valid manifest.
  std::string manifest_for(std::initializer_list<std::pair<std::string, std::string>> files) {
    Json list = Json::array();
    for (const auto& [path, content] : files) list.push_back({{"path", path}, {"bytes", content.size()}, {"sha256", sha256_lower_hex(content)}});
    return *dump_json_compact(Json{{"schemaVersion", 1}, {"version", "1.2.3.4"}, {"files", list}});
  }
};

// Each archive differs from good.zip in one respect, and the expected message shows that the entry
// check fires before the file set is compared with the manifest.
TEST_F(KernelArchiveTest, HostileArchives) {
  put(folder() / "chrome", "kernel");
  put(folder() / "kernel.json", manifest_for({{"chrome", "kernel"}}));
  // The target is relative and exists, so the same link can be packed as a link with -y or
  // followed and packed as the content of chrome.
  fs::create_symlink("chrome", folder() / "link");
  put(folder() / "Kernel.json", "{}");
  // Info-ZIP stores a member when compression would not shrink it, so the 6-byte chrome would not
  // show the bzip2 method; 100,000 equal bytes do.
  put(folder() / "big", std::string(100000, 'z'));
  EXPECT_TRUE(read_kernel_zip_manifest(zip("good.zip", "", "kernel.json chrome"))) ;
  struct Case { std::string name; std::string switches; std::string members; std::string error; };
  for (const Case& c : std::vector<Case>{
           {"link.zip", "-y", "kernel.json chrome link", "内核 ZIP 不允许符号链接或特殊文件"},
           {"crypt.zip", "-e -P secret", "kernel.json chrome", "内核 ZIP 不允许加密项目"},
           {"bzip.zip", "-Z bzip2", "kernel.json chrome big", "内核 ZIP 使用不受支持的压缩算法"},
           {"upper.zip", "", "Kernel.json chrome", "内核 ZIP 缺少根 kernel.json"}}) {
    // The link and big members are missing from the manifest too, yet the special-file and
    // compression errors must be the ones reported.
    auto r = read_kernel_zip_manifest(zip(c.name, c.switches, c.members));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The same link stored as a plain file (no -y) is an ordinary entry, so only the file set differs.
  EXPECT_EQ(read_kernel_zip_manifest(zip("nolink.zip", "", "kernel.json chrome link")).error(), "内核 ZIP 文件集与清单不一致");
  // The manifest now claims 7 bytes ("kernel!") while the packed file has 6, so the size
  // comparison fails.
  put(folder() / "kernel.json", manifest_for({{"chrome", "kernel!"}}));
  EXPECT_EQ(read_kernel_zip_manifest(zip("size.zip", "", "kernel.json chrome")).error(), "内核 ZIP 文件路径或大小与清单不一致");
}

// Python's zipfile writes whatever names and contents it is told to, which gives entries that the
// zip tool would not make from a real folder.
TEST_F(KernelArchiveTest, ArchivesBuiltByHand) {
  auto python = [&](const std::string& name, const std::string& body) {
    fs::path archive = folder() / name;
    // The shell quoting doubles as a Python string literal here. The final close is what writes
    // the central directory, without which the file would be no readable archive.
    std::string script = "import zipfile\nz = zipfile.ZipFile(" + quote(archive.string()) + ", 'w')\n" + body + "\nz.close()\n";
    put(folder() / (name + ".py"), script);
    run_capture("python3 " + quote((folder() / (name + ".py")).string()));
    return archive;
  };
  std::string manifest = manifest_for({{"chrome", "kernel"}});
  // This prefix alone makes a valid two-entry archive; the cases below append lines to it. The
  // default zipfile method stores data uncompressed, which the damage case further down depends
  // on.
  auto m = "z.writestr('kernel.json', " + quote(manifest) + ")\nz.writestr('chrome', 'kernel')\n";
  EXPECT_TRUE(read_kernel_zip_manifest(python("ok.zip", m)));
  // The two folders have different names on disk but collide once case is folded.
  EXPECT_EQ(read_kernel_zip_manifest(python("case.zip", m + "z.writestr('a/', '')\nz.writestr('A/', '')\n")).error(),
            "内核 ZIP 包含大小写折叠后的重复路径");
  // A name ending in a slash marks a directory, and a directory entry must carry no data; this one
  // has 1 byte.
  EXPECT_EQ(read_kernel_zip_manifest(python("dirsize.zip", m + "z.writestr('d/', 'x')\n")).error(), "内核 ZIP 目录数量或目录项大小无效");
  // 2 files plus 24,999 folders make 25,001 entries, one over the limit.
  EXPECT_EQ(read_kernel_zip_manifest(python("many.zip", m + "for i in range(24999): z.writestr('d%05d/' % i, '')\n")).error(),
            "内核 ZIP 项目数为空或超限");
  // 25,000 entries pass the count (and fail only later, on the folder limit).
  EXPECT_EQ(read_kernel_zip_manifest(python("most.zip", m + "for i in range(24998): z.writestr('d%05d/' % i, '')\n")).error(),
            "内核 ZIP 目录数量或目录项大小无效");
  // A stored manifest with one byte changed after its CRC was written.
  fs::path damaged = python("crc.zip", m);
  // Since the manifest is stored, its JSON text can be found directly in the archive bytes.
  std::string bytes = slurp(damaged);
  auto at = bytes.find("\"schemaVersion\"");
  ASSERT_NE(at, std::string::npos);
  // Changes one letter and keeps the length, so every offset and size in the archive still holds
  // and only the checksum disagrees. The expected error shows that the manifest is rejected while
  // it is extracted, before its JSON is looked at.
  bytes[at + 1] = 'S';
  put(damaged, bytes);
  EXPECT_EQ(read_kernel_zip_manifest(damaged).error(), "无法解压内核包清单");
}

class KernelSignatureTest : public KernelFixture {};

// A signature document is accepted in exactly one byte form. The test starts from a valid document
// made by the fixture and alters text, members, key and signature in turn.
TEST_F(KernelSignatureTest, CanonicalDocumentsOnly) {
  auto in = package({});
  std::string doc = slurp(in.signaturePath);
  std::string archive = in.expectedArchiveSha256, spki = in.expectedSigningPublicKeySpkiSha256;
  // Version, archive digest and key digest stay fixed, so a failure can come only from the
  // document passed in.
  auto verify = [&](const std::string& d) { return verify_kernel_package_signature(d, "1.2.3.4", archive, spki); };
  auto ok_doc = verify(doc);
  ASSERT_TRUE(ok_doc) << ok_doc.error();
  // The recorded document digest covers the exact bytes of the file, not the parsed members.
  EXPECT_EQ(ok_doc->packageSignatureSha256, sha256_upper_hex(doc));
  // Expected digests may be given in lower case; the document itself may not use it, as the table
  // below shows.
  EXPECT_TRUE(verify_kernel_package_signature(doc, "1.2.3.4", ascii_lower(archive), ascii_lower(spki)));

  // Replaces the first match only. When nothing matches, the valid document comes back unchanged
  // and the assertion that it must fail exposes the stale pattern.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto member = [&](const std::string& name) {
    // Skips the opening quote, the name and the four characters between name and value: name
    // length + 5. The value then runs to the next quote, which Base64 text cannot contain.
    auto start = doc.find("\"" + name + "\": \"") + name.size() + 5;
    return doc.substr(start, doc.find('"', start) - start);
  };
  std::string spki_b64 = member("publicKeySpkiBase64"), sig_b64 = member("signatureBase64");
  std::string spki_der = *base64_decode(spki_b64);
  // Rebuilds the key with a compressed point. Bytes 0 to 22 are the outer header and algorithm, 23
  // to 25 the bit string header, 26 the point form and 27 to 58 the X coordinate. The new header
  // length 0x22 is 34: one unused-bits byte, one form byte and 32 for X. The result has 59 bytes
  // instead of 91.
  std::string compressed = spki_der.substr(0, 23) + std::string("\x03\x22\x00", 3) + std::string(1, '\x02') + spki_der.substr(27, 32);
  std::string bad_point = spki_der;
  // Only the point form byte changes, so the key keeps its 91 bytes, passes the length check and
  // has to be caught by the key format check.
  bad_point[26] = 0x05;
  struct Case { std::string doc; std::string error; };
  // The messages separate the layers. A byte order mark or a missing final newline fails on the
  // raw bytes; 256 does not fit the 8-bit version field and fails in parsing; the escaped hyphen
  // parses to the right text but is not the canonical spelling; a lower-case digest is canonical
  // JSON but fails the comparison with the fixed values.
  for (const Case& c : std::vector<Case>{
           {doc + "\n", "内核包签名文档不是规范 JSON"},
           {replace(doc, ",\n", ",\r\n"), "内核包签名文档不是规范 JSON"},
           {replace(doc, "  \"version\"", "    \"version\""), "内核包签名文档不是规范 JSON"},
           {replace(doc, "dovevid-chromium-kernel-v1", "dovevid\\u002dchromium-kernel-v1"), "内核包签名文档不是规范 JSON"},
           {"\xEF\xBB\xBF" + doc, "内核包签名文档字节格式无效"},
           {doc.substr(0, doc.size() - 1), "内核包签名文档字节格式无效"},
           {replace(doc, archive, ascii_lower(archive)), "内核包签名文档格式、版本或独立固定值不匹配"},
           {replace(doc, "\"formatVersion\": 1", "\"formatVersion\": 2"), "内核包签名文档格式、版本或独立固定值不匹配"},
           {replace(doc, "\"formatVersion\": 1", "\"formatVersion\": 256"), "内核包签名文档不是严格可解析的 JSON"},
           {replace(doc, "\"formatVersion\": 1", "\"formatVersion\": \"1\""), "内核包签名文档不是严格可解析的 JSON"},
           {replace(doc, "\n}\n", ",\n  \"extra\": \"x\"\n}\n"), "内核包签名文档不是严格可解析的 JSON"},
           {replace(doc, spki_b64, base64_encode(compressed)), "内核包签名 Base64 不是规范编码或长度无效"},
           {replace(doc, spki_b64, base64_encode(bad_point)), "内核包签名公钥不是规范 NIST P-256 SPKI"},
           {replace(doc, sig_b64, base64_encode(std::string(64, '\x11'))), "内核包签名 Base64 不是规范编码或长度无效"},
           {replace(doc, spki_b64, spki_b64.substr(0, spki_b64.find('='))), "内核包签名 Base64 无法解码"}}) {
    auto r = verify(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
  // The document is untouched here; only the version the caller expects differs.
  EXPECT_EQ(verify_kernel_package_signature(doc, "1.2.3.5", archive, spki).error(), "内核包签名文档格式、版本或独立固定值不匹配");

  // A signature made with the OpenSSL tool over the hex text of the digest instead of its bytes does not verify.
  fs::path message = root() / "hex-message";
  // Same prefix, separators and version as the real message, but the digest appears as 64 hex
  // characters where the real one has 32 raw bytes.
  put(message, "Dovevid Chromium Kernel Package ECDSA-P256-SHA256 v1" + std::string(1, '\0') + "1.2.3.4" +
                   std::string(1, '\0') + archive);
  // Signs with the fixture's own key, so the signature is well formed and comes from the right
  // key; only the signed message is wrong.
  run_capture("openssl dgst -sha256 -sign " + quote((root() / "key.pem").string()) + " -out " +
              quote((root() / "hex.sig").string()) + " " + quote(message.string()));
  std::string over_hex = base64_encode(slurp(root() / "hex.sig"));
  EXPECT_EQ(verify(replace(doc, sig_b64, over_hex)).error(), "内核包 ECDSA 签名与版本或 ZIP 摘要不一致");
  // Prefix, zero byte, version, zero byte and raw digest give 93 bytes in total.
  EXPECT_EQ(kernel_package_signed_message("1.2.3.4", archive).size(), 52u + 1 + 7 + 1 + 32);
}

// Follows one signature document through both places it is read from: beside an archive before
// installation, and inside a version folder afterwards.
TEST_F(KernelSignatureTest, DetachedAndInstalledDocuments) {
  auto in = package({});
  // The loader takes the archive path in canonical form, so it is resolved before the call.
  fs::path archive = fs::canonical(in.archivePath);
  DetachedSignatureRequest request{in.signaturePath, in.expectedSignatureSha256, in.expectedSigningPublicKeySpkiSha256, "1.2.3.4"};
  ASSERT_TRUE(load_detached_kernel_package_signature(request, archive, in.expectedArchiveSha256));
  // Changes the path only, in a copy of the request; the expected digests still describe the
  // fixture's document.
  auto with_path = [&](const std::string& path) {
    auto r = request;
    r.signaturePath = path;
    return load_detached_kernel_package_signature(r, archive, in.expectedArchiveSha256);
  };
  EXPECT_EQ(with_path("kernel.sig.json").error(), "内核包签名必须是绝对路径的 .sig.json 文件");
  // The content is unchanged, so acceptance shows that the file suffix is matched without regard
  // to case.
  fs::copy_file(in.signaturePath, root() / "K.ZIP.SIG.JSON");
  EXPECT_TRUE(with_path((root() / "K.ZIP.SIG.JSON").string()));
  // The archive itself under a signature's name: the same file, whatever the spelling.
  ASSERT_EQ(::link(archive.c_str(), (root() / "same.sig.json").c_str()), 0);
  auto same = with_path((root() / "same.sig.json").string());
  EXPECT_FALSE(same);

  fs::path version = root() / "versions" / "1.2.3.4";
  fs::create_directories(version);
  // A folder without the document gives an empty optional rather than an error, so the outer
  // result has to be dereferenced first.
  EXPECT_FALSE(*read_installed_package_signature(version, "1.2.3.4"));
  // The link points to a valid document and is still refused, since the installed copy must be a
  // regular file itself.
  fs::create_symlink(in.signaturePath, version / "package-signature.json");
  EXPECT_EQ(read_installed_package_signature(version, "1.2.3.4").error(), "已安装内核包签名不是大小受限的普通文件");
  // The link has to go first because copy_file does not overwrite an existing target by default.
  fs::remove(version / "package-signature.json");
  fs::copy_file(in.signaturePath, version / "package-signature.json");
  EXPECT_TRUE(*read_installed_package_signature(version, "1.2.3.4"));
  // A revision label carries the first 16 hex digits of the archive digest in lower case after the
  // plus sign.
  std::string suffix = ascii_lower(in.expectedArchiveSha256.substr(0, 16));
  EXPECT_TRUE(*read_installed_package_signature(version, "1.2.3.4+" + suffix));
  // The label is well formed, so the mismatch with the archive digest is what fails; the label
  // "1.2.3" below is refused for its form.
  EXPECT_EQ(read_installed_package_signature(version, "1.2.3.4+0000000000000000").error(), "内核修订目录与包签名摘要不一致");
  EXPECT_EQ(read_installed_package_signature(version, "1.2.3").error(), "内核修订目录无效");
}

// ---- publisher policy ----

class PublisherPolicyTest : public KernelFixture {
 protected:
  // Gives a stand-alone 64-character digest; it is valid hex only for letters a to f, and the case
  // of the letter decides whether it is canonical.
  std::string key(char c) { return std::string(64, c); }
  // Builds a record that satisfies the field rules of the requested schema: signing keys exist
  // from schema 3 on, and schema 1 has neither a revision nor a predecessor digest, so those
  // arguments are dropped.
  ChromiumKernelPublisherPolicy record(std::uint8_t schema, std::uint64_t revision, std::string previous) {
    ChromiumKernelPublisherPolicy p{schema, revision, std::move(previous), key('A'), "", "", "", "2026-01-01T00:00:00+00:00"};
    if (schema >= 3) p.signingPublicKeySpkiSha256 = key('B');
    if (schema == 1) p.revision = 0, p.previousPolicySha256.clear();
    return p;
  }
  std::string bytes(const ChromiumKernelPublisherPolicy& p) { return *serialize_publisher_policy(p); }
  fs::path main_path() { return publisher_policy_path(workspace()); }
  fs::path backup_path() { return publisher_policy_backup_path(workspace()); }
  // Sets up the two copies for one case. Both are removed first, so an empty argument means the
  // file is absent and nothing carries over from the previous row.
  void copies(const std::optional<std::string>& main, const std::optional<std::string>& backup) {
    fs::create_directories(kernel_folder(workspace()));
    fs::remove(main_path());
    fs::remove(backup_path());
    if (main) put(main_path(), *main);
    if (backup) put(backup_path(), *backup);
  }
};

// Checks for each pair of copies which policy is loaded and what both files contain afterwards.
TEST_F(PublisherPolicyTest, LoaderRepairsAndRefusesToGuess) {
  std::string one = bytes(record(4, 1, ""));
  // Names the exact bytes of the first record as predecessor, which makes it a provable next
  // revision.
  std::string two = bytes(record(4, 2, publisher_policy_digest(one)));
  std::string invalid = "{}";
  // Differs from the first record only in letter case, so it parses and passes the hex checks but
  // is not canonical.
  std::string lower = bytes([&] { auto p = record(4, 1, ""); p.publisherCertificateSha256 = ascii_lower(key('A')); return p; }());
  EXPECT_EQ(read_publisher_policy_copy(main_path()).value(), std::nullopt);
  copies(lower, std::nullopt);
  EXPECT_EQ(read_publisher_policy_copy(main_path()).error(), "Chromium 内核发布者策略 SHA-256 不是规范大写形式");

  struct Case {
    std::optional<std::string> main, backup;
    std::string error;        // empty: loads
    std::optional<std::string> loaded, main_after, backup_after;
  };
  const std::string fork_message = "Chromium 内核发布者策略主副本发生无法证明的分叉；已保持两个副本不变";
  // Revision and predecessor digest are both right; the schema alone keeps this record from
  // counting as a successor.
  std::string schema3 = bytes(record(3, 2, publisher_policy_digest(one)));
  // Jumps from revision 1 to 3, while the next record has the right revision but the wrong
  // predecessor digest.
  std::string skip = bytes(record(4, 3, publisher_policy_digest(one)));
  std::string wrong = bytes(record(4, 2, key('C')));
  // Identical or repairable copies must end up equal, whichever of the two was newer. The refused
  // rows must leave both files exactly as they were, including the damaged ones.
  for (const Case& c : std::vector<Case>{
           {one, one, "", one, one, one},
           {one, std::nullopt, "", one, one, one},
           {one, invalid, "", one, one, one},
           {std::nullopt, one, "", one, one, one},
           {lower, one, "", one, one, one},
           {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, invalid, "Chromium 内核发布者策略不是严格可解析的 JSON", {}, std::nullopt, invalid},
           {invalid, std::nullopt, "Chromium 内核发布者策略不是严格可解析的 JSON", {}, invalid, std::nullopt},
           {invalid, lower, "Chromium 内核发布者策略及恢复副本均无效：Chromium 内核发布者策略不是严格可解析的 JSON；Chromium 内核发布者策略 SHA-256 不是规范大写形式", {}, invalid, lower},
           {two, one, "", two, two, two},
           {one, two, "", two, two, two},
           {wrong, one, fork_message, {}, wrong, one},
           {skip, one, fork_message, {}, skip, one},
           {schema3, one, fork_message, {}, schema3, one}}) {
    copies(c.main, c.backup);
    auto loaded = load_publisher_policy(workspace());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded ? std::optional<std::string>((*loaded)->bytes) : std::nullopt, c.loaded);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.error);
    }
    // An absent file maps to an empty optional, so the comparison also catches a copy that was
    // created when it should not have been.
    EXPECT_EQ(fs::exists(main_path()) ? std::optional<std::string>(slurp(main_path())) : std::nullopt, c.main_after);
    EXPECT_EQ(fs::exists(backup_path()) ? std::optional<std::string>(slurp(backup_path())) : std::nullopt, c.backup_after);
  }
  // A schema 1 predecessor counts as revision 0.
  std::string legacy = bytes(record(1, 0, ""));
  // Revision 1 may therefore carry a predecessor digest when it replaces such a record.
  EXPECT_TRUE(is_proven_policy_successor(record(4, 1, publisher_policy_digest(legacy)),
                                         LoadedPublisherPolicy{record(1, 0, ""), legacy}));
}

// The main copy is valid on its own, but the unreadable backup holds revision 2; rebuilding the
// backup from the main copy would lose the newer policy.
TEST_F(PublisherPolicyTest, UnreadableCopyIsNeverOverwritten) {
  // The superuser is not stopped by mode 0, so the read would succeed and the case could not
  // arise.
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "root reads any file";
  std::string one = bytes(record(4, 1, ""));
  std::string two = bytes(record(4, 2, publisher_policy_digest(one)));
  copies(one, two);
  ::chmod(backup_path().c_str(), 0);
  auto loaded = load_publisher_policy(workspace());
  ::chmod(backup_path().c_str(), 0600);
  ASSERT_FALSE(loaded);
  // The colon directly after the common text tells a failed read from a failed metadata query,
  // whose message continues differently. The system's own wording follows, so only the start is
  // compared.
  EXPECT_TRUE(loaded.error().starts_with("无法读取 Chromium 内核发布者策略：")) << loaded.error();
  EXPECT_EQ(slurp(backup_path()), two);
  EXPECT_EQ(slurp(main_path()), one);
}

// Walks through a first write, a stale write, a key rotation, refused inputs, the revision limit
// and the takeover of a schema 1 record.
TEST_F(PublisherPolicyTest, WriterChainsRevisions) {
  // Surrounding blanks and lower case are normalised before storage, and an expected digest of
  // blanks means that no policy is expected yet.
  ASSERT_TRUE(write_publisher_policy(workspace(), {"  " + ascii_lower(key('a')) + " ", "", ascii_lower(key('b')), ""}, "   "));
  auto first = **load_publisher_policy(workspace());
  EXPECT_EQ(first.policy.publisherCertificateSha256, key('A'));
  EXPECT_EQ(first.policy.signingPublicKeySpkiSha256, key('B'));
  EXPECT_EQ(first.policy.revision, 1u);
  EXPECT_EQ(first.policy.previousPolicySha256, "");
  EXPECT_EQ(slurp(backup_path()), first.bytes);
  EXPECT_TRUE(is_written_rfc3339(first.policy.updatedAt));
  // The same blank digest is now out of date, since a policy exists.
  EXPECT_EQ(write_publisher_policy(workspace(), {key('A'), "", key('B'), ""}, "  ").error(), "Chromium 内核发布者策略已变化，请刷新后重试");
  // Passing the digest of the bytes last loaded is what permits the change.
  ASSERT_TRUE(write_publisher_policy(workspace(), {key('A'), key('C'), key('B'), key('D')}, publisher_policy_digest(first.bytes)));
  auto second = **load_publisher_policy(workspace());
  EXPECT_EQ(second.policy.revision, 2u);
  EXPECT_EQ(second.policy.previousPolicySha256, publisher_policy_digest(first.bytes));

  struct Case { ChromiumKernelPublisherPolicyInput input; std::string error; };
  // Duplicates are found after normalisation, so a lower-case or padded copy of the same digest is
  // refused too. The expected digest is current in each row, which leaves the input as the cause.
  for (const Case& c : std::vector<Case>{
           {{"", key('C'), key('B'), ""}, "自产包签名模式不能配置下一张 Authenticode 证书"},
           {{key('A'), key('a'), key('B'), ""}, "主发布者证书与下一张发布者证书不能相同"},
           {{key('A'), "", key('B'), " " + ascii_lower(key('B'))}, "主内核包签名公钥与下一把签名公钥不能相同"},
           {{key('A'), "", "", ""}, "主内核包签名公钥 SPKI SHA-256 必须是 64 位十六进制文本"},
           {{"xyz", "", key('B'), ""}, "主发布者证书 SHA-256 必须留空或为 64 位十六进制文本"}})
    EXPECT_EQ(write_publisher_policy(workspace(), c.input, publisher_policy_digest(second.bytes)).error(), c.error);

  // Identical copies load without any proof of ancestry, so the made-up predecessor digest does
  // not matter here.
  auto capped = record(4, kMaxPolicyRevision, key('E'));
  copies(bytes(capped), bytes(capped));
  EXPECT_EQ(write_publisher_policy(workspace(), {key('A'), "", key('B'), ""}, publisher_policy_digest(bytes(capped))).error(),
            "Chromium 内核发布者策略修订号已达到跨运行时安全上限");
  std::string legacy = bytes(record(1, 0, ""));
  copies(legacy, legacy);
  // The schema 1 record counts as revision 0, so its replacement starts at 1 and not at 2.
  ASSERT_TRUE(write_publisher_policy(workspace(), {key('A'), "", key('B'), ""}, publisher_policy_digest(legacy)));
  EXPECT_EQ((**load_publisher_policy(workspace())).policy.revision, 1u);
}

// Follows the signing key slots from no policy to one key, then two, and then to refusal of a
// third.
TEST_F(PublisherPolicyTest, OfficialSigningIdentity) {
  // 63 characters are one short of a digest.
  EXPECT_EQ(ensure_official_signing_identity_trusted(workspace(), key('A').substr(1)).error(), "官方内核签名标识无效");
  // An empty version folder is enough to count as an existing kernel, for which no policy may be
  // made up.
  fs::create_directories(versions_folder(workspace()) / "1.2.3.4");
  EXPECT_EQ(ensure_official_signing_identity_trusted(workspace(), key('A')).error(), "已有内核缺少信任策略，请先恢复原策略；未覆盖现有内核");
  EXPECT_FALSE(fs::exists(main_path()));
  fs::remove(versions_folder(workspace()) / "1.2.3.4");
  ASSERT_TRUE(ensure_official_signing_identity_trusted(workspace(), ascii_lower(key('a'))));
  auto p = (**load_publisher_policy(workspace())).policy;
  // With no certificate configured, trust rests on the package signing key alone.
  EXPECT_TRUE(p.self_produced());
  EXPECT_EQ(p.signingPublicKeySpkiSha256, key('A'));
  std::string before = slurp(main_path());
  ASSERT_TRUE(ensure_official_signing_identity_trusted(workspace(), key('A')));
  // A key that is already trusted causes no write, so even the timestamp inside the file stays the
  // same.
  EXPECT_EQ(slurp(main_path()), before);
  // The second key goes into the next slot and leaves the first in place.
  ASSERT_TRUE(ensure_official_signing_identity_trusted(workspace(), key('B')));
  EXPECT_EQ((**load_publisher_policy(workspace())).policy.nextSigningPublicKeySpkiSha256, key('B'));
  EXPECT_EQ(ensure_official_signing_identity_trusted(workspace(), key('C')).error(),
            "内核信任策略已保留两个签名代际，请先更新客户端或完成旧环境迁移");
}

}  // namespace
}  // namespace dovevid::browser_kernel
