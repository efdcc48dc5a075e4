/*
 * Tests the download rules from the address to the reserved file, on a real file system below a
 * fresh temporary folder. Home and config folders are passed in as arguments, so the tests neither
 * read nor change the user's own settings. File modes and links are checked on disk rather than
 * assumed from the returned path.
 */
#include "shell/downloads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace dovevid::shell {
namespace {

namespace fs = std::filesystem;

// Owns a unique folder for one test and removes it with its contents at the end.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "dovevid-downloads.XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so it needs the string's writable buffer.
    path = ::mkdtemp(templ.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // The error code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path, ec);
  }
};

TEST(Downloads, AcceptsOnlyBlobsOfOurOrigin) {
  EXPECT_TRUE(is_own_blob_uri("blob:dovevid://app/0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4"));
  // Covers other origins, an empty id, characters outside the id's alphabet, and addresses that
  // are not blobs at all.
  for (const char* other : {"blob:https://example.com/0b4d6c1e-2f3a-4b5c-8d6e-7f8091a2b3c4",
                            "blob:dovevid://app.evil/0b4d6c1e", "blob:dovevid://app/", "blob:dovevid://app/../x",
                            "dovevid://app/proxy-governance.json", "data:application/json,{}",
                            "https://example.com/report.json", "file:///etc/passwd",
                            "blob:dovevid://app/0b4d6c1e?x=1"})
    EXPECT_FALSE(is_own_blob_uri(other)) << other;
}

TEST(Downloads, KeepsTheLastComponentOfASafeName) {
  EXPECT_EQ(download_file_name("proxy-governance-2026-12-19.json").value(), "proxy-governance-2026-12-19.json");
  // The directories in the suggestion are dropped rather than refused; only the last component
  // counts.
  EXPECT_EQ(download_file_name("../../.ssh/authorized_keys").value(), "authorized_keys");
  // The explicit length 3 keeps the NUL inside the last name; without it the view would end after
  // "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("a/"), std::string_view(".."),
                               std::string_view("x/."), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(download_file_name(bad)) << bad;
}

TEST(Downloads, TakesTheFolderFromUserDirsElseHomeDownloads) {
  TempFolder t;
  const std::string home = t.path.string();
  // No configuration exists yet, so this is the plain fallback. The folder is only named here, not
  // created.
  EXPECT_EQ(download_folder(home, "").value(), t.path / "Downloads");
  fs::create_directories(t.path / ".config");
  struct Case {
    const char* line;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/下载\"", t.path / "下载"},
      {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"", "/srv/downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", t.path / "Downloads"},     // the home folder itself: none configured
      {"XDG_DOWNLOAD_DIR=\"relative\"", t.path / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$OTHER\"", t.path / "Downloads"},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so each case replaces the one before. The temporary
    // stream closes at the end of the statement, before the file is read back. The desktop line
    // checks that other keys are skipped.
    std::ofstream(t.path / ".config" / "user-dirs.dirs") << "# user dirs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                          << c.line << "\n";
    EXPECT_EQ(download_folder(home, "").value(), c.expected) << c.line;
  }
  // XDG_CONFIG_HOME wins over ~/.config.
  fs::create_directories(t.path / "cfg");
  std::ofstream(t.path / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n";
  // The last case left ~/.config resolving to "Downloads", so "Elsewhere" can only come from the
  // other folder.
  EXPECT_EQ(download_folder(home, (t.path / "cfg").string()).value(), t.path / "Elsewhere");
  EXPECT_FALSE(download_folder("", ""));
}

TEST(Downloads, ReservesA0600FileNeverOverAnExistingOne) {
  TempFolder t;
  const fs::path folder = t.path / "Downloads";
  auto first = reserve_download_file(folder, "proxy-governance-2026-12-19.json");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "proxy-governance-2026-12-19.json");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The first call left an empty file under the plain name, so the same request moves on to (1)
  // and then (2).
  EXPECT_EQ(reserve_download_file(folder, "proxy-governance-2026-12-19.json").value(),
            folder / "proxy-governance-2026-12-19 (1).json");
  EXPECT_EQ(reserve_download_file(folder, "proxy-governance-2026-12-19.json").value(),
            folder / "proxy-governance-2026-12-19 (2).json");
  // A link planted under the name is never followed: the next free name is taken instead.
  fs::create_symlink("/etc/passwd", folder / "report.json");
  EXPECT_EQ(reserve_download_file(folder, "report.json").value(), folder / "report (1).json");
  // An existing folder stays as it is; a link in place of the folder is refused.
  fs::create_symlink(t.path, t.path / "linked");
  // The link points to a real folder of the same user, so it is refused for being a link and not
  // for its target.
  EXPECT_FALSE(reserve_download_file(t.path / "linked", "x.json"));
}

}  // namespace
}  // namespace dovevid::shell
