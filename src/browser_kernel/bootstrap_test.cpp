/*
 * Drives the start-up import of the built-in kernel against a store in the fixture's workspace and
 * checks both the answer and what is left on disk. ship() lays out a package where the installed
 * program would keep it, boot() runs the import in either build mode, and store() takes a picture
 * of the kernel store. Comparing the pictures from before and after a start shows that a refusal
 * or a repeated start changed no entry and no file content. The picture has to be taken after the
 * test's own edits to the store and before the start it judges.
 */
#include "browser_kernel/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/kernel_fixture.hpp"
#include "browser_kernel/status.hpp"
#include "browser_kernel/store.hpp"

namespace dovevid::browser_kernel {
namespace {

using testing::KernelFixture;
using testing::PackageSpec;

// A file that cannot be opened reads as empty text, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the parent folders and truncates, so one call serves for new and existing files. The
// stream is a temporary: it is closed when the statement ends, so the next call already sees the
// bytes.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// `format` goes in without quotes, so "1" becomes a JSON number, and a case can turn it into text
// by adding them. The closing "\n}" occurs once, which lets a case add a member by replacing it.
std::string manifest_text(const ChromiumKernelImportInput& in, std::string format = "1") {
  return fmt::format(
      "{{\n  \"formatVersion\": {},\n  \"version\": \"{}\",\n  \"archiveSha256\": \"{}\",\n  \"signatureSha256\": \"{}\",\n"
      "  \"signingPublicKeySpkiSha256\": \"{}\"\n}}\n",
      format, in.expectedPackageVersion, in.expectedArchiveSha256, in.expectedSignatureSha256,
      in.expectedSigningPublicKeySpkiSha256);
}

class BootstrapTest : public KernelFixture {
 protected:
  fs::path resources() { return root() / "app"; }
  fs::path folder() { return resources() / std::string(kBootstrapFolderName); }
  // The built-in package of `spec` beside the "executable", with its bootstrap.json.
  ChromiumKernelImportInput ship(const PackageSpec& spec) {
    // The returned input keeps the digests of the untouched package, whatever a test does to the
    // copies later.
    auto in = package(spec);
    // Clears what an earlier ship() or a damaging case left, even a plain file in the folder's
    // place. copy_file without an overwrite option fails on a target that exists.
    fs::remove_all(folder());
    fs::create_directories(folder());
    // Set outright so that the umask does not decide: with umask 0002 a new folder would get 0775,
    // the mode the group-writable case expects to be refused.
    fs::permissions(folder(), fs::perms(0755));
    fs::copy_file(in.archivePath, folder() / "kernel.zip");
    fs::copy_file(in.signaturePath, folder() / "kernel.zip.sig.json");
    put(folder() / "bootstrap.json", manifest_text(in));
    return in;
  }
  // Every entry of the kernel store with the bytes of its files.
  std::map<std::string, std::string> store() {
    // Sorted by relative path, so two pictures compare equal whatever order the directory walk
    // took.
    std::map<std::string, std::string> seen;
    // With no store folder the walk ends at once with an error and the map stays empty. An empty
    // folder looks the same, so a test that means "not created" has to ask fs::exists.
    std::error_code ec;
    fs::path top = workspace() / "browser-kernels";
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      seen[fs::relative(it->path(), top).string()] = it->is_regular_file() ? slurp(it->path()) : std::string("<dir>");
    return seen;
  }
  // count_process_leases stays unset, so the count comes from the process-leases.json a test puts
  // into the workspace.
  Result<BuiltInKernelOutcome> boot(bool release = true) {
    BootstrapOptions options;
    options.cloud_release_build = release;
    return bootstrap_bundled_kernel(resources(), workspace(), options);
  }
};

TEST_F(BootstrapTest, FirstStartImportsThenLaterStartsKeepTheStoreAsItIs) {
  fs::create_directories(resources());
  EXPECT_EQ(boot().value(), BuiltInKernelOutcome::NoBuiltInKernel);
  // Having nothing to install must not leave an empty store folder behind.
  EXPECT_FALSE(fs::exists(workspace() / "browser-kernels"));

  auto in = ship({});
  auto first = boot();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, BuiltInKernelOutcome::Imported);
  auto policy = load_publisher_policy(workspace());
  // Two questions: whether the policy could be read, and whether there is one.
  ASSERT_TRUE(policy && *policy);
  EXPECT_TRUE((*policy)->policy.self_produced());
  EXPECT_EQ((*policy)->policy.signingPublicKeySpkiSha256, in.expectedSigningPublicKeySpkiSha256);
  EXPECT_EQ(read_active_kernel_version(workspace()).value(), "1.2.3.4");
  auto s = compute_chromium_kernel_status(workspace());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->available && s->activePackageSignatureVerified);

  auto before = store();
  // The second mode also looks at the package, which has the version that is already active;
  // neither mode may import it again or touch a file.
  for (bool release : {true, false}) {
    auto again = boot(release);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, BuiltInKernelOutcome::AlreadyVerified);
    EXPECT_EQ(store(), before);
  }
  // The release build answers from the active kernel alone, whatever lies beside the executable.
  put(folder() / "bootstrap.json", "{}");
  EXPECT_EQ(boot(true).value(), BuiltInKernelOutcome::AlreadyVerified);
  EXPECT_EQ(store(), before);
}

// Each case spoils one thing in a package that would otherwise import, or sets up a conflicting
// policy. The expected message tells which check refused it.
TEST_F(BootstrapTest, RefusalsLeaveTheStoreUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const ChromiumKernelImportInput&)> change;
    std::string error;
  };
  // Edits start from the correct manifest text. The closures copy `edit`, `from` and `to`, because
  // they run from the table after these helpers have returned.
  auto rewrite = [this](std::function<std::string(std::string)> edit) {
    return [this, edit](const ChromiumKernelImportInput& in) { put(folder() / "bootstrap.json", edit(manifest_text(in))); };
  };
  // Changes the first match only. Without a match the manifest stays valid, the import succeeds
  // and the case fails, so an outdated pattern does not go unnoticed.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string text) {
      auto at = text.find(from);
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  // Shared by the cases refused while parsing. formatVersion 256, one more than an unsigned byte
  // holds, belongs here, while 2 parses and is refused by the version check.
  const std::string strict = "内置 Chromium 引导清单不是严格可解析的 JSON";
  const std::vector<Case> cases = {
      {"a file in the folder's place",
       [this](auto&) { fs::remove_all(folder()); put(folder(), "x"); }, "内置 Chromium 引导目录不是可信普通目录"},
      {"group-writable folder", [this](auto&) { fs::permissions(folder(), fs::perms(0775)); },
       "内置 Chromium 引导目录不是可信普通目录"},
      {"other-writable archive", [this](auto&) { fs::permissions(folder() / "kernel.zip", fs::perms(0646)); },
       "内置 Chromium 引导目录不是可信普通目录"},
      {"link as manifest",
       [this](auto&) {
         // The linked manifest has the right content, so the link itself is the only ground for
         // refusal.
         fs::rename(folder() / "bootstrap.json", root() / "b.json");
         fs::create_symlink(root() / "b.json", folder() / "bootstrap.json");
       },
       "内置 Chromium 引导目录不是可信普通目录"},
      {"no manifest", [this](auto&) { fs::remove(folder() / "bootstrap.json"); },
       "无法读取内置 Chromium 引导清单：No such file or directory (os error 2)"},
      {"empty manifest", [this](auto&) { put(folder() / "bootstrap.json", ""); },
       "内置 Chromium 引导清单不是大小受限的普通文件"},
      {"extra member", rewrite(replace("\n}", ",\n  \"extra\": 1\n}")), strict},
      {"repeated member", rewrite(replace("\n}", ",\n  \"formatVersion\": 1\n}")), strict},
      {"formatVersion 256", rewrite(replace("\"formatVersion\": 1", "\"formatVersion\": 256")), strict},
      {"formatVersion as text", rewrite(replace("\"formatVersion\": 1", "\"formatVersion\": \"1\"")), strict},
      {"formatVersion 2", rewrite(replace("\"formatVersion\": 1", "\"formatVersion\": 2")), "内置 Chromium 引导清单版本不受支持"},
      {"three-part version", rewrite(replace("1.2.3.4", "1.2.3")), "内置 Chromium 引导清单的内核版本无效"},
      {"lower-case archive digest",
       [this, replace](const ChromiumKernelImportInput& in) {
         // The same digest value in the wrong letter case: the form is checked, not just the
         // value.
         put(folder() / "bootstrap.json", replace(in.expectedArchiveSha256, ascii_lower(in.expectedArchiveSha256))(manifest_text(in)));
       },
       "内置 Chromium 引导清单的ZIP SHA-256 无效"},
      {"short signature digest",
       [this, replace](const ChromiumKernelImportInput& in) {
         // Dropping the first character leaves 63 of the 64 hex digits.
         put(folder() / "bootstrap.json", replace(in.expectedSignatureSha256, in.expectedSignatureSha256.substr(1))(manifest_text(in)));
       },
       "内置 Chromium 引导清单的签名文档 SHA-256 无效"},
      {"changed kernel.zip",
       [this](auto&) { std::ofstream(folder() / "kernel.zip", std::ios::binary | std::ios::app) << "x"; },
       "内置 Chromium ZIP SHA-256 与引导清单不一致"},
      {"changed signature document",
       [this](auto&) { std::ofstream(folder() / "kernel.zip.sig.json", std::ios::binary | std::ios::app) << " "; },
       "内置 Chromium 包签名文档 SHA-256 与引导清单不一致"},
      {"policy pinning a certificate",
       [this](const ChromiumKernelImportInput& in) {
         // The built-in key is trusted here, yet the additional certificate pin makes the policy
         // differ. A failing ASSERT inside the lambda leaves only the lambda, not the test.
         ASSERT_TRUE(write_publisher_policy(workspace(), {std::string(64, 'A'), "", in.expectedSigningPublicKeySpkiSha256, ""}, std::nullopt));
       },
       "现有 Chromium 内核来源策略与内置内核签名不一致，已拒绝自动改写"},
      {"policy trusting another key",
       [this](auto&) { ASSERT_TRUE(write_publisher_policy(workspace(), {"", "", std::string(64, 'B'), ""}, std::nullopt)); },
       "现有 Chromium 内核来源策略与内置内核签名不一致，已拒绝自动改写"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the policies written by earlier cases, so each case starts with no kernel and no
    // policy.
    fs::remove_all(workspace() / "browser-kernels");
    auto in = ship({});
    c.change(in);
    // Taken after the change, because the policy cases write into the store themselves.
    auto before = store();
    auto result = boot();
    // Must stop the test here, since the next line reads an error that exists only on failure.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(store(), before);
  }
}

TEST_F(BootstrapTest, ActiveKernelOutsideTheReleaseBuild) {
  // Active 1.2.3.10 installed by import; the built-in 1.2.3.9 is older.
  auto active = package(PackageSpec{}.named("active").with_version("1.2.3.10"));
  // The policy has to trust the signing key before the package is published.
  trust(active);
  ASSERT_TRUE(publish_kernel_version_atomically(workspace(), active, true));
  ship(PackageSpec{}.with_version("1.2.3.9"));
  auto before = store();
  EXPECT_EQ(boot(false).error(), "内置内核旧于现有内核，已拒绝自动降级");
  EXPECT_EQ(store(), before);
  // The release build keeps the verified active kernel.
  EXPECT_EQ(boot(true).value(), BuiltInKernelOutcome::AlreadyVerified);
  EXPECT_EQ(store(), before);

  // A newer built-in kernel waits while a browser is recorded as running, then replaces the active one.
  ship(PackageSpec{}.named("newer").with_version("1.2.3.11"));
  const fs::path leases = workspace() / "process-leases.json";
  // One recorded lease is enough to hold the update back. The file lies beside browser-kernels,
  // not in it, so store() does not see it.
  put(leases, R"([{"profileId":"a","identity":{"pid":4242,"creationTime":133000000000000001,"executable":"/usr/lib/chromium/chromium"}}])");
  before = store();
  EXPECT_EQ(boot(false).error(), "内核更新待完成：请安全停止环境后退出并重新打开主程序；原内核与数据均保留");
  EXPECT_EQ(store(), before);
  // A lease file that cannot be parsed must refuse the update and not count as zero leases.
  put(leases, "[{");
  EXPECT_EQ(boot(false).error(), "进程租约文件已损坏");
  EXPECT_EQ(store(), before);
  // A missing file does count as no leases, so the same package now goes in.
  fs::remove(leases);
  auto upgraded = boot(false);
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_EQ(*upgraded, BuiltInKernelOutcome::Imported);
  EXPECT_EQ(read_active_kernel_version(workspace()).value(), "1.2.3.11");

  // An active kernel that fails verification is never overwritten.
  put(versions_folder(workspace()) / "1.2.3.11" / "chrome", "tampered");
  // The package is newer and no lease is left, so the tampered active kernel is the only reason to
  // refuse.
  ship(PackageSpec{}.named("later").with_version("1.2.3.12"));
  before = store();
  EXPECT_EQ(boot(false).error(), "现有 Chromium 活动内核未通过校验，已拒绝用内置内核覆盖");
  EXPECT_EQ(store(), before);
  auto release = boot(true);
  ASSERT_FALSE(release);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(release.error().rfind("Dovevid Chromium 内核校验失败：", 0), 0u) << release.error();
  EXPECT_EQ(store(), before);
}

TEST_F(BootstrapTest, PackageUnderItsPlainLabelIsActivatedAgainAfterActiveJsonWasLost) {
  ship({});
  ASSERT_EQ(boot().value(), BuiltInKernelOutcome::Imported);
  ASSERT_TRUE(fs::is_directory(versions_folder(workspace()) / "1.2.3.4"));
  // Only the record of the active version is lost; the version folder and the policy stay.
  fs::remove(kernel_folder(workspace()) / "active.json");
  auto again = boot();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, BuiltInKernelOutcome::Imported);
  EXPECT_EQ(read_active_kernel_version(workspace()).value(), "1.2.3.4");
  // A single version folder shows that the existing one was used again and no second copy was
  // made.
  EXPECT_EQ(kernel_entries(), (std::vector<std::string>{"active.json", "publisher-policy.backup.json",
                                                        "publisher-policy.json", "versions", "versions/1.2.3.4"}));

  // Another package of the same version beside it goes under its revision label, and is found there again.
  auto other = ship(PackageSpec{}.named("other").with_files({"chrome=other kernel"}));
  // The other package has the same version but different contents, so its archive digest differs
  // and the plain label is already taken.
  fs::remove(kernel_folder(workspace()) / "active.json");
  ASSERT_EQ(boot().value(), BuiltInKernelOutcome::Imported);
  std::string revision = "1.2.3.4+" + ascii_lower(other.expectedArchiveSha256.substr(0, 16));
  EXPECT_EQ(read_active_kernel_version(workspace()).value(), revision);
  fs::remove(kernel_folder(workspace()) / "active.json");
  ASSERT_EQ(boot().value(), BuiltInKernelOutcome::Imported);
  EXPECT_EQ(read_active_kernel_version(workspace()).value(), revision);
}

// The match is exact: a changed capital, a trailing space or a missing last letter is enough to
// fail. BootstrapOptions takes its default mode from this check, so a loose match would let other
// builds skip the built-in package.
TEST(ReleaseBuild, OnlyTheExactReleaseIdentifier) {
  EXPECT_TRUE(config::is_cloud_release_build());
  for (const char* other : {"com.dovevid.desktop.Cloud-candidate", "com.dovevid.desktop.cloud-candidate ",
                            "com.dovevid.desktop.cloud-candidat", ""})
    EXPECT_FALSE(config::is_release_bundle_identifier(other)) << other;
}

}  // namespace
}  // namespace dovevid::browser_kernel
