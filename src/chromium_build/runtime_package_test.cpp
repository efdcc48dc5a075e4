/*
 * Builds a small package of nine files with a matching manifest in an isolated folder, changes one
 * thing, runs the preflight and compares the blockers and report fields that come back. SetUp
 * writes the files and then the manifest, and the tests reuse the same two manifest helpers to
 * write altered ones. Unless a test passes a digest, check() pins the manifest as it now lies on
 * disk, so an edited manifest passes the pin and is refused for its content. There is no ready
 * build artifact here, so the reports start with build_artifact_not_ready, which blockers()
 * strips.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/digest.hpp"
#include "chromium_build/runtime_package.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// These pins need the right form, not real values: 40 lower-case hex digits here, and 64
// upper-case ones below that serve as both ninja digests.
const std::string kRevision(40, 'a');
const std::string kNinja(64, 'A');

// A package of the nine files and its sorted manifest, made as a packager outside the program would.
class RuntimePackage : public IsolatedTest {
 protected:
  fs::path checkout() const { return root() / "src"; }
  fs::path package() const { return checkout() / "out" / "Dovevid-package"; }
  fs::path manifest() const { return package() / "dovevid-runtime-manifest.json"; }
  // Digest of the chrome.exe that SetUp wrote, passed to the preflight as the pinned executable
  // digest.
  std::string chrome_digest;

  // PackageFiles calls this again after deleting the package, so it must rebuild everything from
  // nothing and give the same bytes each time.
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files{
        {"chrome.dll", "dll"},
        {"chrome.exe", std::string(1048576, 'x')},
        {"chrome_100_percent.pak", "100"},
        {"chrome_200_percent.pak", "200"},
        {"icudtl.dat", "icu"},
        {"locales/en-US.pak", "en"},
        {"locales/zh-CN.pak", "zh"},
        {"resources.pak", "res"},
        {"v8_context_snapshot.bin", "v8"},
    };
    for (const auto& [path, bytes] : files) {
      fs::create_directories((package() / path).parent_path());
      write_file(package() / path, bytes);
    }
    // Index 1 is chrome.exe; reordering the list above would pin another file's digest.
    chrome_digest = sha256_upper_hex(files[1].second);
    // Must come after the files, because the entries are read back from disk.
    write_manifest(entries_on_disk());
  }
  Json entries_on_disk() {
    Json list = Json::array();
    std::vector<std::string> paths;
    // The top-level manifest is skipped, since it cannot list its own digest; a file of that name
    // in a subfolder would be listed.
    for (auto it = fs::recursive_directory_iterator(package()); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path() != manifest()) paths.push_back(fs::relative(it->path(), package()).string());
    // Directory iteration has no set order, while the manifest needs ascending paths.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::string bytes = read_file(package() / p);
      list.push_back(Json{{"path", p}, {"bytes", bytes.size()}, {"sha256", sha256_upper_hex(bytes)}});
    }
    return list;
  }
  // The version can be set apart from the entries so that a wrong format can be tested with a good
  // file list.
  void write_manifest(const Json& files, int version = 1) {
    Json doc = Json::object();
    doc["formatVersion"] = version;
    doc["files"] = files;
    write_file(manifest(), *dump_json_pretty(doc) + "\n");
  }
  // With no manifest to hash, a well-formed digest of 64 "F" is used, so the preflight still gives
  // a report and can name the missing file or folder.
  ChromiumRuntimePackageReport check(std::optional<std::string> manifest_digest = std::nullopt) {
    std::string digest = manifest_digest ? *manifest_digest
                                         : (fs::exists(manifest()) && fs::is_regular_file(manifest())
                                                ? sha256_upper_hex(read_file(manifest()))
                                                : std::string(64, 'F'));
    auto r = preflight_runtime_package((root() / "w").string(), checkout().string(), kRevision, kNinja, kNinja,
                                       chrome_digest, digest);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  // The package blockers (the chain below is no ready build here).
  std::vector<std::string> blockers(const ChromiumRuntimePackageReport& r) {
    // Works on a copy and needs at least one entry. What remains is compared as a whole, so the
    // tests also fix the order of the blockers.
    std::vector<std::string> b = r.blockers;
    EXPECT_EQ(b.front(), "build_artifact_not_ready");
    b.erase(b.begin());
    return b;
  }
};

TEST_F(RuntimePackage, ReadyPackage) {
  auto r = check();
  EXPECT_EQ(blockers(r), std::vector<std::string>{});
  EXPECT_TRUE(r.runtime_package_ready);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.runtime_package.file_count, 9u);
  // 1048576 for chrome.exe plus 21 for the eight small files gives 1048597; the manifest's own
  // size is not counted.
  EXPECT_EQ(r.runtime_package.total_bytes, 1048576u + 3 + 3 + 3 + 3 + 2 + 2 + 3 + 2);
  EXPECT_TRUE(r.runtime_package.required_files_ready && r.runtime_package.declared_files_ready &&
              r.runtime_package.no_undeclared_files);
  // An empty folder is no file.
  fs::create_directory(package() / "empty");
  EXPECT_EQ(blockers(check()), std::vector<std::string>{});
}

TEST_F(RuntimePackage, DirectoryAndManifest) {
  // Right length but lower case: a malformed pin gives an error, not a report with blockers.
  EXPECT_EQ(preflight_runtime_package("/w", checkout().string(), kRevision, kNinja, kNinja, chrome_digest,
                                      std::string(64, 'a'))
                .error(),
            "Chromium 运行时清单预期 SHA-256 必须是 64 位大写十六进制");
  // A well-formed pin that does not fit gives the mismatch alone, and no entries are counted from
  // a manifest that is not the pinned one.
  EXPECT_EQ(blockers(check(std::string(64, 'B'))), std::vector<std::string>{"chromium_runtime_manifest_hash_mismatch"});
  EXPECT_EQ(check(std::string(64, 'B')).runtime_package.file_count, 0u);

  const std::string text = read_file(manifest());
  // One byte under the lower limit of 256. The size is judged before hashing, so no actual digest
  // is reported.
  write_file(manifest(), std::string(255, ' '));
  auto small = check();
  EXPECT_EQ(blockers(small), std::vector<std::string>{"chromium_runtime_manifest_invalid"});
  EXPECT_FALSE(small.runtime_package.manifest_bounded);
  EXPECT_FALSE(small.runtime_package.actual_manifest_sha256.has_value());
  // Pads the good manifest to 1048577 bytes, one over 1 MiB. White space after the record is
  // allowed, so only the size can be the reason.
  write_file(manifest(), text + std::string(1048577 - text.size(), ' '));
  EXPECT_EQ(blockers(check()), std::vector<std::string>{"chromium_runtime_manifest_invalid"});
  fs::remove(manifest());
  EXPECT_EQ(blockers(check()), std::vector<std::string>{"chromium_runtime_manifest_missing"});
  write_file(manifest(), text);

  fs::rename(package(), checkout() / "out" / "real-package");
  auto missing = check();
  EXPECT_EQ(blockers(missing), std::vector<std::string>{"chromium_runtime_package_missing"});
  EXPECT_FALSE(missing.runtime_package.manifest_present);
  // The link target is relative to "out", so the real package is reachable and the right digest is
  // passed; the link alone causes the refusal, before the manifest is read.
  fs::create_directory_symlink("real-package", package());
  auto linked = check(sha256_upper_hex(text));
  EXPECT_EQ(blockers(linked), std::vector<std::string>{"chromium_runtime_package_path_unsafe"});
  EXPECT_FALSE(linked.runtime_package.manifest_regular_file);
  EXPECT_FALSE(linked.runtime_package.actual_manifest_sha256.has_value());
}

TEST_F(RuntimePackage, ManifestSchema) {
  struct Row {
    std::string name;
    std::function<void(Json&)> edit;
    int version = 1;
  };
  // Index 0 is chrome.dll, 1 is chrome.exe and 5 is locales/en-US.pak. The added "x/" paths sort
  // after v8_context_snapshot.bin, so they keep the order and fail for their names.
  std::vector<Row> rows{
      {"format 2", [](Json&) {}, 2},
      {"eight entries", [](Json& f) { f.erase(f.begin()); }},
      {"unsorted", [](Json& f) { std::swap(f[0], f[1]); }},
      {"Chrome.exe", [](Json& f) { f[1]["path"] = "Chrome.exe"; }},
      {"backslash", [](Json& f) { f[5]["path"] = "locales\\en-US.pak"; }},
      {"con.pak", [](Json& f) { f.push_back(Json{{"path", "x/con.pak"}, {"bytes", 1}, {"sha256", std::string(64, 'A')}}); }},
      {"dot dot", [](Json& f) { f.push_back(Json{{"path", "x/../y"}, {"bytes", 1}, {"sha256", std::string(64, 'A')}}); }},
      {"other chrome digest", [](Json& f) { f[1]["sha256"] = std::string(64, 'A'); }},
      {"case twins", [](Json& f) { f.push_back(Json{{"path", "v8_context_snapshot.biN"}, {"bytes", 1}, {"sha256", std::string(64, 'A')}}); }},
      {"zero bytes", [](Json& f) { f[0]["bytes"] = 0; }},
      {"lower-case digest", [](Json& f) { f[0]["sha256"] = std::string(64, 'a'); }},
      {"unknown key", [](Json& f) { f[0]["mode"] = 420; }},
      {"negative size", [](Json& f) { f[0]["bytes"] = -1; }},
  };
  for (const Row& row : rows) {
    // Taken afresh from disk for each row, so edits do not pile up.
    Json files = entries_on_disk();
    row.edit(files);
    write_manifest(files, row.version);
    auto r = check();
    EXPECT_EQ(blockers(r), std::vector<std::string>{"chromium_runtime_manifest_invalid"}) << row.name;
    EXPECT_FALSE(r.runtime_package.manifest_schema_valid) << row.name;
    EXPECT_EQ(r.runtime_package.file_count, 0u) << row.name;
  }
}

TEST_F(RuntimePackage, PackageFiles) {
  struct Row {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> blockers;
  };
  // "ICU" has the 3 bytes declared for "icu", so only the digest differs; "icu2" has 4 and fails
  // on size. Where the walk itself gives up, as on a link, there is no file list to compare, and
  // both the invalid and the undeclared blocker appear.
  std::vector<Row> rows{
      {"undeclared log", [&] { write_file(package() / "debug.log", "x"); }, {"chromium_runtime_files_undeclared"}},
      {"same size, other content", [&] { write_file(package() / "icudtl.dat", "ICU"); }, {"chromium_runtime_files_hash_mismatch"}},
      {"other size", [&] { write_file(package() / "icudtl.dat", "icu2"); }, {"chromium_runtime_files_invalid"}},
      {"a link", [&] { fs::create_symlink("icudtl.dat", package() / "link.dat"); },
       {"chromium_runtime_files_invalid", "chromium_runtime_files_undeclared"}},
      {"case twins", [&] { write_file(package() / "ICUDTL.dat", "x"); },
       {"chromium_runtime_files_invalid", "chromium_runtime_files_undeclared"}},
      {"a FIFO", [&] { ::mkfifo((package() / "pipe").c_str(), 0600); },
       {"chromium_runtime_files_invalid", "chromium_runtime_files_undeclared"}},
      {"a backslash name for a declared path",
       [&] {
         // On POSIX a backslash is an ordinary name character, so this makes one top-level file,
         // not a file in locales.
         fs::rename(package() / "locales" / "en-US.pak", package() / "locales\\en-US.pak");
       },
       {"chromium_runtime_files_invalid", "chromium_runtime_files_undeclared"}},
      {"a manifest deeper is a file", [&] { write_file(package() / "locales" / "dovevid-runtime-manifest.json", "{}"); },
       {"chromium_runtime_files_undeclared"}},
  };
  const std::string text = read_file(manifest());
  for (const Row& row : rows) {
    // SetUp only overwrites its own files; without this, a link or FIFO from one row would spoil
    // the next. The digest taken above stays right because SetUp writes the same manifest again.
    fs::remove_all(package());
    SetUp();
    row.change();
    auto r = check(sha256_upper_hex(text));
    EXPECT_EQ(blockers(r), row.blockers) << row.name;
    EXPECT_FALSE(r.runtime_package_ready) << row.name;
  }
}

// Two components of 80 bytes and a slash make 161 and pass, while a single one of 81 fails.
// "conx.pak" passes because its part before the first dot is "conx"; "nul.tar.gz" fails because
// that part is "nul".
TEST_F(RuntimePackage, SafeRelativePaths) {
  for (std::string ok : std::vector<std::string>{"a", "locales/en-US.pak", "a_b-c.d/e", std::string(80, 'a') + "/" + std::string(80, 'b'), "conx.pak",
                         "x/.hidden"})
    EXPECT_TRUE(is_safe_runtime_relative_path(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "/a", "a/", "a//b", "a/./b", "..", "a\\b", "a b", "\xC3\xA4", std::string(81, 'a'),
                          std::string(241, 'a'), "con", "CON.pak", "x/lpt9.txt", "com1", "nul.tar.gz", "aux/x"})
    EXPECT_FALSE(is_safe_runtime_relative_path(bad)) << bad;
}

}  // namespace
}  // namespace dovevid::chromium_build
