/*
 * Runs the label, confinement, manifest, tree digest and removal functions against small inputs
 * and compares results and error texts word for word, so rewording a refusal breaks a test. The
 * label and manifest tests work on strings alone, while the fixture tests build trees below root()
 * with put(). Within a test the steps depend on their order: files, folders and links left by one
 * step are often the starting state of the next. Refusals are mostly provoked one at a time,
 * because a tree with two faults would not show which check answered.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "browser_kernel/manifests.hpp"
#include "browser_kernel/record_json.hpp"
#include "browser_kernel/store.hpp"
#include "browser_kernel/tree.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser_kernel {
namespace {

// Creates missing parents and replaces existing content. The temporary stream closes at the end of
// the statement, so the bytes are in the file before the next call looks at it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class KernelStoreTest : public dovevid::testing::IsolatedTest {};

TEST(KernelLabels, VersionLabelsAndOrder) {
  EXPECT_TRUE(is_kernel_version_number("0.00.000.0000"));
  for (auto bad : {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.x", "+1.2.3.4", ""}) EXPECT_FALSE(is_kernel_version_number(bad)) << bad;
  // Four well-formed digit groups, but 68 characters in all: the shape alone does not make a
  // version number.
  EXPECT_FALSE(is_kernel_version_number(std::string(62, '1') + ".1.1.1"));

  // Schema 6 appends the first 16 digits of the 64-digit digest in lower case. Schema 5 ignores
  // the digest and yields the bare version, and 1 and 7 are refused.
  EXPECT_EQ(*kernel_version_directory_name(6, "120.0.6099.109", "ABCDEF0123456789" + std::string(48, '0')),
            "120.0.6099.109+abcdef0123456789");
  EXPECT_EQ(kernel_version_directory_name(6, "120.0.6099.109", "").error(), "内核修订摘要无效");
  EXPECT_EQ(*kernel_version_directory_name(5, "120.0.6099.109", ""), "120.0.6099.109");
  EXPECT_EQ(kernel_version_directory_name(7, "120.0.6099.109", "").error(), "内核版本号或格式无效");
  EXPECT_EQ(kernel_version_directory_name(1, "120.0.6099.109", "").error(), "内核版本号或格式无效");

  EXPECT_EQ(*is_kernel_version_label("120.0.6099.109"), "120.0.6099.109");
  EXPECT_EQ(*is_kernel_version_label("120.0.6099.109+0123456789abcdef"), "120.0.6099.109");
  // A label is matched strictly, not normalised: an upper-case suffix, 15 hex digits instead of
  // 16, or a three-part version all fail.
  for (auto bad : {"120.0.6099.109+0123456789ABCDEF", "120.0.6099.109+0123456789abcde", "120.0.6099"})
    EXPECT_FALSE(is_kernel_version_label(bad)) << bad;

  struct Case { const char* first; const char* second; VersionOrder want; };
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.3.9", "1.2.3.10", VersionOrder::Greater},
           {"1.2.3.10", "1.2.3.9", VersionOrder::Less},
           {"1.02.3.4", "1.2.3.4", VersionOrder::Greater},
           {"1.2.3.4", "1.2.3.4+0123456789abcdef", VersionOrder::Greater},
           {"1.2.3.4", "1.2.3.4", VersionOrder::Equal},
           {"1.2", "1.2.0", VersionOrder::Greater},
           {"9.0.0.1", "10.0.0.1", VersionOrder::Greater}})
    EXPECT_EQ(compare_kernel_versions(c.first, c.second), c.want) << c.first << " vs " << c.second;
}

TEST_F(KernelStoreTest, ConfinementRefusesLinksHardLinksAndBadRelatives) {
  fs::path store = root() / "store";
  put(store / "v" / "chrome", "x");
  put(store / "v" / "Chrome2", "x");
  ASSERT_TRUE(confine_kernel_path(store / "v", "chrome"));
  auto both = confine_kernel_path(store, "v/chrome");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->path, fs::canonical(store / "v" / "chrome"));
  // Backslash and drive forms are refused as well, although Linux would accept them as ordinary
  // file names.
  for (auto bad : {"../chrome", "./chrome", "/chrome", "\\chrome", "C:\\x", ""})
    EXPECT_EQ(confine_kernel_path(store / "v", bad).error(), "内核相对路径无效") << bad;

  // One message covers a link as the root, as a middle component and as the target, and also a
  // regular file used as a parent.
  fs::create_directory_symlink(store / "v", store / "link");
  fs::create_symlink(store / "v" / "chrome", store / "v" / "target-link");
  EXPECT_EQ(confine_kernel_path(store / "link", "chrome").error(), "内核路径包含重解析点或非目录父级");
  EXPECT_EQ(confine_kernel_path(store, "link/chrome").error(), "内核路径包含重解析点或非目录父级");
  EXPECT_EQ(confine_kernel_path(store / "v", "target-link").error(), "内核路径包含重解析点或非目录父级");
  EXPECT_EQ(confine_kernel_path(store, "v/chrome/x").error(), "内核路径包含重解析点或非目录父级");

  // A name that differs only in letter case is another name here, never the one asked for.
  EXPECT_FALSE(confine_kernel_path(store / "v", "chrome2"));
  // Both names now share one inode with a link count of 2, so the original name is refused too,
  // though nothing about its own entry changed.
  ASSERT_EQ(::link((store / "v" / "chrome").c_str(), (store / "v" / "second").c_str()), 0);
  EXPECT_EQ(confine_kernel_path(store / "v", "chrome").error(), "内核路径不能是重解析点或多硬链接文件");
  EXPECT_TRUE(confine_kernel_path(store, "v"));  // a folder is never refused for its link count
}

TEST_F(KernelStoreTest, StagingListingAndBoundedReads) {
  fs::path chromium = root() / "chromium";
  // A store folder that does not exist yet gives an empty list, not an error.
  EXPECT_TRUE(list_kernel_staging_directories(chromium)->empty());
  fs::create_directories(chromium / ".staging-0f0e0d0c-0b0a-4908-8706-050403020100");
  // The upper-case twin and the non-UUID name are skipped silently, leaving one match.
  fs::create_directories(chromium / ".staging-0F0E0D0C-0B0A-4908-8706-050403020100");
  fs::create_directories(chromium / ".staging-other");
  auto listed = list_kernel_staging_directories(chromium);
  ASSERT_EQ(listed->size(), 1u);
  // Adds suffixes 000000000000 to 00000000007f, none equal to the existing one, so 129 names
  // match. The listing then fails as a whole instead of returning a shortened list.
  for (int i = 0; i < 128; ++i) fs::create_directories(chromium / (".staging-" + std::string("0f0e0d0c-0b0a-4908-8706-") + fmt::format("{:012x}", i)));
  EXPECT_EQ(list_kernel_staging_directories(chromium).error(), "Chromium 内核暂存目录数量超限，已停止自动处理");

  put(chromium / "exact", std::string(16, 'a'));
  put(chromium / "empty", "");
  // The maximum is inclusive: 16 bytes pass at 16 and fail at 15. An empty file is refused with
  // the same message as an oversized one.
  EXPECT_TRUE(read_bounded_kernel_file(chromium / "exact", 16, "内核包签名文档"));
  EXPECT_EQ(read_bounded_kernel_file(chromium / "exact", 15, "内核包签名文档").error(), "内核包签名文档不是大小受限的普通文件");
  EXPECT_EQ(read_bounded_kernel_file(chromium / "empty", 16, "内核包签名文档").error(), "内核包签名文档不是大小受限的普通文件");
}

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(KernelManifests, StrictReadingAndRoundTrip) {
  // Leaves out four of the ten members; they read as empty strings. Doubled braces are the fmt
  // escape for literal ones.
  std::string minimal = fmt::format(
      R"({{"schemaVersion":3,"version":"1.2.3.4","executableSha256":"{0}","treeSha256":"{0}","fileCount":1,"totalBytes":2}})", kHex);
  auto m = read_active_manifest_record(minimal, ManifestRecordName::Active);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->archiveSha256, "");
  // Writing is stable: read back and written again, the bytes are identical. Members absent from
  // the input are written out as empty strings, and no newline ends the text.
  auto pretty = *write_active_kernel_manifest(*m);
  EXPECT_EQ(*read_active_manifest_record(pretty, ManifestRecordName::Active), *m);
  EXPECT_EQ(*write_active_kernel_manifest(*read_active_manifest_record(pretty, ManifestRecordName::Active)), pretty);
  EXPECT_NE(pretty.find("\n  \"archiveSha256\": \"\",\n"), std::string::npos);
  EXPECT_NE(pretty.back(), '\n');

  // Inserts a member just before the closing brace, so the rest of the document stays valid and
  // the added member is the sole cause of the error.
  auto with = [&](std::string_view member) {
    std::string s = minimal;
    s.insert(s.size() - 1, std::string(",") + std::string(member));
    return s;
  };
  struct Case { std::string doc; std::string starts; };
  // Number cases sit just past the type's range, such as 65536 for a u16 whose largest value is
  // 65535. A member may be absent but not null, and 6.0 is not accepted as an integer. Only the
  // start of each message is pinned; the position is checked for presence.
  for (const Case& c : std::vector<Case>{
           {with(R"("extra":1)"), "unknown field `extra`, expected one of `schemaVersion`, `version`, `executableSha256`, `publisherCertificateSha256`, `archiveSha256`, `packageSignatureSha256`, `signingPublicKeySpkiSha256`, `treeSha256`, `fileCount`, `totalBytes` at line 1"},
           {with(R"("version":"1.2.3.4")"), "duplicate field `version`"},
           {with(R"("archiveSha256":null)"), "invalid type: null, expected a string"},
           {R"({"schemaVersion":65536})", "invalid value: integer `65536`, expected u16"},
           {R"({"schemaVersion":6.0})", "invalid type: floating point `6.0`, expected u16"},
           {R"({"schemaVersion":"6"})", "invalid type: string \"6\", expected u16"},
           {R"({"fileCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"totalBytes":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"schemaVersion":3,"version":"1","executableSha256":"a"})", "missing field `treeSha256`"},
           {minimal + " x", "trailing characters"},
           {R"([3,"1.2.3.4"])", "invalid length 2, expected struct ActiveKernelManifest with 10 elements"},
           {R"("x")", "invalid type: string \"x\", expected struct ActiveKernelManifest"}}) {
    auto r = read_active_manifest_record(c.doc, ManifestRecordName::Active);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().substr(0, c.starts.size()), c.starts) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  // The positional form needs all ten values in member order, with empty strings where the object
  // form may omit them.
  std::string array = fmt::format(R"([3,"1.2.3.4","{0}","","","","","{0}",1,2])", kHex);
  EXPECT_EQ(*read_active_manifest_record(array, ManifestRecordName::Chromium), *m);
  EXPECT_EQ(*encode_kernel_pin_manifest(*m),
            fmt::format(R"({{"schemaVersion":3,"version":"1.2.3.4","executableSha256":"{0}","publisherCertificateSha256":"","archiveSha256":"","packageSignatureSha256":"","signingPublicKeySpkiSha256":"","treeSha256":"{0}","fileCount":1,"totalBytes":2}})", kHex));

  KernelPackageManifest pkg{1, "1.2.3.4", {{"a", 1, std::string(kHex)}, {"chrome", 2, std::string(kHex)}}};
  auto text = *write_kernel_package_manifest(pkg);
  EXPECT_EQ(*read_kernel_package_manifest(text), pkg);
  EXPECT_EQ(read_kernel_package_manifest(R"({"schemaVersion":1,"version":"1","files":[{"path":"a","bytes":1,"sha256":"x","mode":1}]})")
                .error()
                .substr(0, 63),
            "unknown field `mode`, expected one of `path`, `bytes`, `sha256`");
  // Version "1" and an empty file list both parse, so a successful read proves the document's
  // shape and not that the version is a valid four-part number.
  EXPECT_TRUE(read_kernel_package_manifest(R"({"schemaVersion":1,"version":"1","files":[]})"));
  EXPECT_EQ(*write_kernel_package_manifest(KernelPackageManifest{1, "1.2.3.4", {}}),
            "{\n  \"schemaVersion\": 1,\n  \"version\": \"1.2.3.4\",\n  \"files\": []\n}");
}

TEST_F(KernelStoreTest, TreeVerification) {
  fs::path v = root() / "v";
  put(v / "chrome", "E");
  auto one = verify_kernel_version_directory(v);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->fileCount, 1u);
  EXPECT_EQ(one->totalBytes, 1u);
  EXPECT_EQ(one->executableSha256, sha256_lower_hex("E"));
  // The digest input: length, path, size, raw content digest.
  Sha256 want;
  // The path length goes in as four little-endian bytes, 6 for "chrome". The explicit 4 is needed
  // because a view built from the literal alone would stop at the first zero byte.
  want.update(std::string_view("\x06\x00\x00\x00", 4));
  want.update("chrome");
  want.update_u64_le(1);
  want.update(std::string_view(reinterpret_cast<const char*>(sha256("E").data()), 32));
  auto d = want.finish();
  EXPECT_EQ(one->treeSha256, hex_lower(d));

  // These two names are left out of count, size and digest at the root only, so adding them there
  // leaves the result equal. The same name inside a subfolder is ordinary content and changes the
  // digest.
  put(v / "kernel.json", "{}");
  put(v / "package-signature.json", "{}");
  EXPECT_EQ(*verify_kernel_version_directory(v), *one);
  put(v / "sub" / "kernel.json", "{}");
  EXPECT_NE(verify_kernel_version_directory(v)->treeSha256, one->treeSha256);
  fs::remove(v / "sub" / "kernel.json");

  struct Case { std::string name; std::string want; };
  // "Sub" collides with the folder "sub", which is still there after its file was removed. Each
  // entry is deleted again so the next case meets one fault only.
  for (const Case& c : std::vector<Case>{{"Sub", "内核目录包含大小写折叠后的重复路径"},
                                         {"dot.", "内核文件路径包含 Windows 不安全名称"},
                                         {"space ", "内核文件路径包含 Windows 不安全名称"},
                                         {"a:b", "内核文件路径包含 Windows 不安全名称"}}) {
    put(v / c.name, "x");
    EXPECT_EQ(verify_kernel_version_directory(v).error(), c.want) << c.name;
    fs::remove(v / c.name);
  }
  // The name rule is narrower than the Windows one: a device name with an extension and a "<" both
  // pass.
  put(v / "con.txt", "x");
  put(v / "a<b", "x");
  EXPECT_TRUE(verify_kernel_version_directory(v));

  fs::create_symlink("chrome", v / "sub" / "link");
  EXPECT_EQ(verify_kernel_version_directory(v).error(), "内核目录包含重解析点");
  fs::remove(v / "sub" / "link");
  // Opening a FIFO for reading normally blocks until a writer appears, so the walk must settle the
  // file type without such an open.
  ASSERT_EQ(::mkfifo((v / "sub" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(verify_kernel_version_directory(v).error(), "内核目录包含非普通文件");
  fs::remove(v / "sub" / "fifo");

  // A root entry differing only in case is reported as a wrong name; an executable found only in a
  // subfolder counts as missing.
  fs::rename(v / "chrome", v / "Chrome");
  EXPECT_EQ(verify_kernel_version_directory(v).error(), "内核 chrome 名称或大小无效");
  fs::rename(v / "Chrome", v / "sub" / "chrome");
  EXPECT_EQ(verify_kernel_version_directory(v).error(), "内核版本目录缺少根 chrome");
  fs::create_directory_symlink(v, root() / "vl");
  EXPECT_EQ(verify_kernel_version_directory(root() / "vl").error(), "内核版本目录不是可信普通目录");
}

TEST_F(KernelStoreTest, ManyFoldersNeedFewDescriptors) {
  fs::path v = root() / "v";
  put(v / "chrome", "E");
  // With the root that makes 301 folders against a limit of 128 descriptors, so a walk holding one
  // open per folder would fail.
  for (int i = 0; i < 300; ++i) fs::create_directories(v / fmt::format("d{}", i));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops, which lets the process raise it again. It is restored before the
  // result is asserted, so a failure cannot leave later tests short of descriptors.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto walked = verify_kernel_version_directory(v);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->fileCount, 1u);
}

TEST_F(KernelStoreTest, ReusedDigestIsDroppedWhenTheFileChanges) {
  fs::path v = root() / "v";
  put(v / "chrome", "one");
  // Gives the second walk a digest it could reuse. The rewrite below keeps inode and length, three
  // bytes each time, so neither of those can reveal the change.
  auto first = *verify_kernel_version_directory(v, HashMode::ReuseVerified);
  // Same size, content changed in place: the change time moves, so the file is hashed again.
  { std::fstream f(v / "chrome", std::ios::in | std::ios::out | std::ios::binary); f.seekp(0); f << "two"; }
  auto second = *verify_kernel_version_directory(v, HashMode::ReuseVerified);
  EXPECT_NE(first.executableSha256, second.executableSha256);
  EXPECT_EQ(second.executableSha256, sha256_lower_hex("two"));
}

TEST_F(KernelStoreTest, ConfinedRemoval) {
  fs::path chromium = root() / "chromium";
  fs::path staging = chromium / ".staging-0f0e0d0c-0b0a-4908-8706-050403020100";
  put(staging / "a" / "b", "x");
  put(chromium / "versions" / "keep", "x");
  // This link leads to a folder directly inside the expected parent and is refused for being a
  // link. The next one leads outside and gets the parent refusal instead.
  fs::create_directory_symlink(chromium / "versions", chromium / ".staging-link");
  EXPECT_EQ(remove_kernel_directory_confined(chromium / ".staging-link", chromium, ".staging-").error(), "待清理内核目录不是普通目录");
  fs::create_directory_symlink(root(), chromium / ".staging-out");
  EXPECT_EQ(remove_kernel_directory_confined(chromium / ".staging-out", chromium, ".staging-").error(), "拒绝清理不在受控父目录下的内核目录");
  EXPECT_EQ(remove_kernel_directory_confined(chromium / "versions", chromium, ".staging-").error(), "拒绝清理名称不匹配的内核目录");
  // The whole tree is scanned before anything is unlinked, so a link deep inside leaves every file
  // in place, as the check on "b" shows.
  fs::create_symlink(root(), staging / "a" / "link");
  EXPECT_EQ(remove_kernel_directory_confined(staging, chromium, ".staging-").error(), "待清理内核目录包含重解析点，已保留现场");
  EXPECT_TRUE(fs::exists(staging / "a" / "b"));
  fs::remove(staging / "a" / "link");
  ASSERT_TRUE(remove_kernel_directory_confined(staging, chromium, ".staging-"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(chromium / "versions" / "keep"));
}

}  // namespace
}  // namespace dovevid::browser_kernel
