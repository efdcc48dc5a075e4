/*
 * Exercises how the selected cloud account decides the workspace folder, using real files under an
 * isolated root. Each test writes cloud-active-account.json through make_root, resolves the
 * workspace, and then checks the returned path, the account-scope.json inside it or the error
 * text. The selection is settled once per process and shared by the calls that follow, so the
 * fixture resets it around each test. Order within a test matters too: what a later call sees
 * depends on which root was resolved first.
 */
#include "cloud_account/account_workspace.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::cloud_account;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// Mixed letter case on purpose: the identifier must come back exactly as stored, so lower-casing
// it anywhere would fail the comparisons below.
constexpr const char* kAccountA = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kAccountB = "fedcba9876543210fedcba9876543210";

class Workspace : public dovevid::testing::IsolatedTest {
 protected:
  // Without the reset, a test would inherit the account that an earlier test in the same process
  // had settled, and its own selection file would never be read.
  void SetUp() override { reset_account_selection_for_tests(); }
  void TearDown() override { reset_account_selection_for_tests(); }
  // A null selection_json writes nothing but also removes nothing, so a file left in a reused
  // folder stays.
  fs::path make_root(const std::string& name, const char* selection_json) {
    fs::path r = root() / name;
    fs::create_directories(r);
    if (selection_json) write_file(r / "cloud-active-account.json", selection_json);
    return r;
  }
  fs::path vodu() const { return home_.data_home() / "Vodu"; }
};

}  // namespace

TEST_F(Workspace, SelectionFileStates) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string outcome;  // "none", an id, or the message
  };
  // The three refused identifiers have 31 digits, 33 digits, and 32 characters with a dash among
  // them. Text after the closing quote counts as damage to the file, while surrounding white space
  // is accepted.
  const Case cases[] = {
      {nullptr, "none"},
      {"null", "none"},
      {" \"0123456789abcdef0123456789ABCDEF\"\n", kAccountA},
      {"\"0123456789abcdef0123456789abcde\"", "账号标识无效"},
      {"\"0123456789abcdef0123456789abcdef0\"", "账号标识无效"},
      {"\"0123456789abcdef-123456789abcdef\"", "账号标识无效"},
      {"\"0123456789abcdef0123456789abcdef\" \"x\"", "账号选择文件损坏"},
      {"42", "账号选择文件损坏"},
      {"{", "账号选择文件损坏"},
  };
  for (const auto& c : cases) {
    fs::path r = make_root("case", c.content);
    // All rows share the folder "case", so the row without a file must delete what another row may
    // have left.
    if (!c.content) fs::remove(r / "cloud-active-account.json");
    auto loaded = load_account_selection(r);
    std::string got = loaded ? (*loaded ? **loaded : "none") : loaded.error();
    EXPECT_EQ(got, c.outcome) << (c.content ? c.content : "(missing)");
  }
}

TEST_F(Workspace, WithoutAnAccountTheRootIsTheWorkspace) {
  fs::path r = make_root("root", nullptr);
  EXPECT_EQ(*resolve_account_workspace_root(r), r);
  // With no account selected, resolving must not even create the account folder tree.
  EXPECT_FALSE(fs::exists(vodu()));
  EXPECT_EQ(account_scoped_name("bearer-token"), "bearer-token");
}

TEST_F(Workspace, AccountWorkspaceIsBoundToAccountAndRoot) {
  fs::path r1 = make_root("root1", "\"0123456789abcdef0123456789ABCDEF\"");
  // The selection file already exists here, but naming only looks at the settled state and never
  // reads the file itself.
  EXPECT_EQ(account_scoped_name("bearer-token"), "bearer-token");  // not settled yet
  auto w1 = resolve_account_workspace_root(r1);
  ASSERT_TRUE(w1) << w1.error();
  EXPECT_EQ(w1->parent_path(), fs::canonical(vodu() / "a"));
  EXPECT_EQ(w1->filename().string().size(), 32u);
  EXPECT_EQ(read_file(*w1 / "account-scope.json"),
            "{\"applicationBase\":\"" + fs::canonical(r1).string() + "\",\"userId\":\"" + kAccountA + "\"}");
  EXPECT_EQ(account_scoped_name("bearer-token"), std::string(kAccountA) + ":bearer-token");
  // Stable across resolutions.
  EXPECT_EQ(*resolve_account_workspace_root(r1), *w1);

  // The same account under another root, and a root differing only in case, get other folders.
  fs::path r2 = make_root("ROOT1", nullptr);
  // ROOT1 has no selection file, yet account A still applies because root1 settled the selection.
  // Only the root text in the digest differs, which is what yields another folder.
  auto w2 = resolve_account_workspace_root(r2);
  ASSERT_TRUE(w2) << w2.error();
  EXPECT_NE(*w2, *w1);
}

TEST_F(Workspace, ForeignOrDamagedIdentityIsRefused) {
  fs::path r = make_root("root", "\"0123456789abcdef0123456789ABCDEF\"");
  auto w = resolve_account_workspace_root(r);
  ASSERT_TRUE(w);
  std::string base = fs::canonical(r).string();
  struct Case {
    std::string scope;
    std::string message;
  };
  // In turn: another account, the same digits in other letter case, an extra member, the right
  // members in reverse order, and text that is not JSON. Only the reordered document is accepted,
  // marked by an empty message.
  const Case cases[] = {
      {"{\"applicationBase\":\"" + base + "\",\"userId\":\"" + kAccountB + "\"}", "账号工作区身份不匹配，已拒绝混用数据"},
      {"{\"applicationBase\":\"" + base + "\",\"userId\":\"0123456789ABCDEF0123456789ABCDEF\"}",
       "账号工作区身份不匹配，已拒绝混用数据"},
      {"{\"applicationBase\":\"" + base + "\",\"userId\":\"" + kAccountA + "\",\"x\":1}",
       "账号工作区身份不匹配，已拒绝混用数据"},
      {"{\"userId\":\"" + std::string(kAccountA) + "\",\"applicationBase\":\"" + base + "\"}", ""},
      {"not json", "账号目录身份损坏"},
  };
  for (const auto& c : cases) {
    write_file(*w / "account-scope.json", c.scope);
    auto again = resolve_account_workspace_root(r);
    if (c.message.empty())
      EXPECT_TRUE(again) << c.scope;
    else
      EXPECT_EQ(again ? std::string("ok") : again.error(), c.message) << c.scope;
  }
  // A link in place of the identity document is not read through.
  fs::remove(*w / "account-scope.json");
  write_file(root() / "elsewhere.json", "{}");
  // The link makes the read fail with something other than "not found", so the resolver reports an
  // error instead of creating a new identity document.
  fs::create_symlink(root() / "elsewhere.json", *w / "account-scope.json");
  EXPECT_EQ(resolve_account_workspace_root(r).error(), "账号目录身份不可读");
}

TEST_F(Workspace, DamagedSelectionStaysDamagedForTheRun) {
  fs::path r = make_root("root", "\"short\"");
  EXPECT_EQ(resolve_account_workspace_root(r).error(), "账号选择文件损坏，请恢复后再启动");
  // Repairing the file changes nothing, since the Damaged state is already settled and the file is
  // not read again until a reset.
  write_file(r / "cloud-active-account.json", "null");
  EXPECT_EQ(resolve_account_workspace_root(r).error(), "账号选择文件损坏，请恢复后再启动");
}
