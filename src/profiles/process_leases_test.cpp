/*
 * Tests the lease file through real files in a workspace under a per-test root. Lease text is
 * built by hand for the reader, so that single parts can be made wrong, while the writer is tested
 * by reading its output back. Process 4242 and its binding are invented values shared by the
 * helpers. The start-up tests check what remains on disk as well as the returned counts.
 */
#include "profiles/process_leases.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "browser/labeled_digests.hpp"
#include "profiles/profile_store.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles {
namespace {

using browser::ProcessIdentity;

// Must agree with the literals in lease_text, because a binding built from this identity is
// checked against the identity in that text. The odd creation time also shows that the number
// stays an integer: as a double it would become 133000000000000000.
const ProcessIdentity kIdentity{4242, 133000000000000001ull, "/usr/lib/chromium/chromium"};

// Builds a binding without a proxy through the production builder, so its proof belongs to the
// given identity. The data directory is only a string here and need not exist.
browser::BrowserRuntimeLeaseBinding direct_binding(const ProcessIdentity& identity, std::optional<std::uint16_t> port = {}) {
  browser::LaunchIsolationBinding launch;
  launch.dataDirectory = "/home/u/.local/share/Dovevid/profiles/a";
  launch.proxyMode = "none";
  launch.proxyRouteSha256 = browser::proxy_route_digest("none", "", std::nullopt, false);
  launch.debuggingPort = port;
  return browser::build_runtime_lease_binding(identity, launch);
}

// The extra parts are pasted in just before a closing brace, so each has to begin with its own
// comma. The doubled braces are fmt's way of writing a single one.
std::string lease_text(std::string_view id, const std::string& extra_lease = "", const std::string& extra_identity = "",
                       int version = 2, const std::optional<std::string>& binding = std::nullopt) {
  return fmt::format(R"({{"formatVersion":{},"profileId":"{}","identity":{{"pid":4242,"creationTime":133000000000000001,"executable":"/usr/lib/chromium/chromium"{}}},"runtimeBinding":{}{}}})",
                     version, id, extra_identity, binding.value_or("null"), extra_lease);
}

// Keeps the workspace one level below the root, which leaves room beside it for link targets and
// for a path that does not exist.
class ProcessLeaseFile : public testing::IsolatedTest {
 protected:
  std::filesystem::path workspace() const { return root() / "ws"; }
  void SetUp() override { std::filesystem::create_directories(workspace()); }
  void put(std::string_view bytes) { testing::write_file(process_leases_path(workspace()), bytes); }
  Result<std::vector<ProcessLease>> read() { return read_process_leases(workspace()); }
};

TEST_F(ProcessLeaseFile, ReaderTable) {
  const std::string binding = dump_json_compact(browser::to_json(direct_binding(kIdentity))).value();
  std::string lower_proof = binding;
  {
    // The searched text is 15 characters long, so the index lands on the first of the 64 hex
    // digits. The search relies on the compact dump, which puts no space after the colon.
    auto at = lower_proof.find("\"proofSha256\":\"") + 15;
    for (std::size_t i = at; i < at + 64; ++i) lower_proof[i] = static_cast<char>(std::tolower(lower_proof[i]));
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;  // none: reads
    std::size_t leases = 0;
  };
  // The expected errors separate three layers: wrong shape is a corrupt file, a well-formed record
  // with bad values is an invalid record, and a binding that does not verify gives the proof
  // error. The last two rows sit on the size limit: 1048574 spaces and two brackets make 1048576
  // bytes and are read, one space more is refused before parsing.
  const std::vector<Case> cases = {
      {"empty array", "[]", std::nullopt, 0},
      {"legacy element", R"([{"profileId":"a","identity":{"pid":4242,"creationTime":133000000000000001,"executable":"/usr/lib/chromium/chromium"}}])", std::nullopt, 1},
      {"current with binding", "[" + lease_text("a", "", "", 2, binding) + "]", std::nullopt, 1},
      {"without the binding key", R"([{"formatVersion":2,"profileId":"a","identity":{"pid":4242,"creationTime":133000000000000001,"executable":"/usr/lib/chromium/chromium"}}])", std::nullopt, 1},
      {"lease version 1", "[" + lease_text("a", "", "", 1) + "]", std::string(kLeaseRecordInvalid)},
      {"lease version 3", "[" + lease_text("a", "", "", 3) + "]", std::string(kLeaseRecordInvalid)},
      {"ids differing in case", "[" + lease_text("Ab") + "," + lease_text("aB") + "]", std::string(kLeaseRecordInvalid)},
      {"id with a dot", "[" + lease_text("a.b") + "]", std::string(kLeaseRecordInvalid)},
      {"extra lease key", "[" + lease_text("a", R"(,"x":1)") + "]", std::string(kLeaseFileCorrupt)},
      {"extra identity key", "[" + lease_text("a", "", R"(,"x":1)") + "]", std::string(kLeaseFileCorrupt)},
      {"an object document", "{}", std::string(kLeaseFileCorrupt)},
      {"trailing bytes", "[] x", std::string(kLeaseFileCorrupt)},
      {"negative pid", R"([{"profileId":"a","identity":{"pid":-1,"creationTime":1,"executable":"x"}}])", std::string(kLeaseFileCorrupt)},
      {"lower-case proof", "[" + lease_text("a", "", "", 2, lower_proof) + "]", std::string(browser::kLeaseProofInvalid)},
      {"exactly 1 MiB", "[" + std::string(kProcessLeaseByteLimit - 2, ' ') + "]", std::nullopt, 0},
      {"one byte more", "[" + std::string(kProcessLeaseByteLimit - 1, ' ') + "]", std::string("进程租约不是受控普通文件或超过容量上限")},
  };
  // Each row overwrites the file of the row before, so the name is added to the messages to show
  // which one failed.
  for (const Case& c : cases) {
    put(c.bytes);
    auto got = read();
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.leases) << c.name;
    }
  }
}

TEST_F(ProcessLeaseFile, MissingFileLinksAndHardLinks) {
  // No file at all: an empty list, even in a workspace that is not a plain folder.
  EXPECT_TRUE(read_process_leases(root() / "nowhere").value().empty());
  const auto path = process_leases_path(workspace());
  // A link in place of the file, to a file or dangling, is refused and never read as "no file".
  testing::write_file(root() / "elsewhere.json", "[]");
  // The target holds a valid empty array, so a reader that followed the link would succeed; only a
  // refusal of the link itself gives this error.
  std::filesystem::create_symlink(root() / "elsewhere.json", path);
  EXPECT_EQ(read().error(), kLeaseMetadataUnreadable);
  std::filesystem::remove(path);
  // Looked up through the link, the target would give "not found", which the reader otherwise
  // takes for an empty list.
  std::filesystem::create_symlink(root() / "missing.json", path);
  EXPECT_EQ(read().error(), kLeaseMetadataUnreadable);
  // An empty write must not take the link for an absent file either: it removes the link itself.
  std::filesystem::remove(path);
  put("[]");
  // Raises the link count to 2 without changing the contents. Removing the second name brings it
  // back to 1, and the same file reads again.
  std::filesystem::create_hard_link(path, root() / "second-link.json");
  EXPECT_EQ(read().error(), "进程租约必须是单硬链接普通文件");
  std::filesystem::remove(root() / "second-link.json");
  EXPECT_TRUE(read());
  // Mode 0 still lets the file be examined by path, so the failure comes from the open. Root
  // ignores the permission bits and would open it anyway.
  if (!testing::running_as_root()) {
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(read().error(), "进程租约正在写入或无法安全打开");
    ::chmod(path.c_str(), 0600);
  }
}

TEST_F(ProcessLeaseFile, WriterFormAndEmptyListRemovesTheFile) {
  // Differs from kIdentity in each field, so leases mixed up on the way to disk and back would be
  // noticed.
  const ProcessIdentity other{7, 9, "/usr/bin/chromium"};
  std::vector<ProcessLease> leases = {
      {"Ab", other, std::nullopt},
      {"a", kIdentity, direct_binding(kIdentity, 9222)},
  };
  // The writer does not sort, so the list is given in the order the gather would produce, "Ab"
  // before "a", and is expected back in that order.
  ASSERT_TRUE(write_process_leases_file(workspace(), leases));
  const std::string text = testing::read_file(process_leases_path(workspace()));
  EXPECT_NE(text.back(), '\n');
  // These 25 characters fix the two-space indentation and formatVersion as the first member.
  EXPECT_EQ(text.substr(0, 25), "[\n  {\n    \"formatVersion\"");
  EXPECT_NE(text.find("\"runtimeBinding\": null"), std::string::npos);
  auto back = read();
  ASSERT_TRUE(back) << back.error();
  // Compares the whole leases, including the binding with port 9222 and the empty one that went to
  // disk as null.
  EXPECT_EQ(*back, leases);
  ASSERT_TRUE(write_process_leases_file(workspace(), {}));
  EXPECT_FALSE(std::filesystem::exists(process_leases_path(workspace())));
  // Nothing to remove is fine.
  EXPECT_TRUE(write_process_leases_file(workspace(), {}));
}

TEST_F(ProcessLeaseFile, StartupMovesADamagedFileAsideAndDropsUnknownOrDeadLeases) {
  RuntimeState state;
  // Damaged: kept under its own name, nothing adopted, nothing written.
  put("[{");
  auto outcome = restore_runtime_from_leases(workspace(), state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->written, 0u);
  EXPECT_EQ(outcome->dropped, 0u);
  // The damaged file was renamed, and with nothing adopted the write that follows has an empty
  // list and creates no new one.
  EXPECT_FALSE(std::filesystem::exists(process_leases_path(workspace())));
  EXPECT_EQ(count_preserved_lease_damage(workspace()).value(), 1u);
  // A lease of an unknown profile and one whose process is gone are dropped; the file goes.
  put("[" + lease_text("gone") + "]");
  // The id is not in the profile store, and that test comes first, so the result does not depend
  // on whether some process 4242 happens to run on the machine.
  outcome = restore_runtime_from_leases(workspace(), state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dropped, 1u);
  EXPECT_FALSE(std::filesystem::exists(process_leases_path(workspace())));
  EXPECT_TRUE(state.recovered.lock("x").value()->empty());
}

TEST_F(ProcessLeaseFile, PreservedDamageCountLimit) {
  // Only the names matter to the count: prefix and ending match, while the content is no lease at
  // all.
  for (int i = 0; i < 3; ++i) testing::write_file(workspace() / (std::string(kDamagedLeasePrefix) + std::to_string(i) + "-0000000000.json"), "x");
  EXPECT_EQ(count_preserved_lease_damage(workspace()).value(), 3u);
}

}  // namespace
}  // namespace dovevid::profiles
