#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "base/digest.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/test_support.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build/transfer_import.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build/transfer_records.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

const std::string kRev(40, 'a');

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `swap` once, right after the `nth` record a stage commits (1: its intent, 2: the next one), for as long
// as it lives.
class SwapAfterRecordCommit {
 public:
  SwapAfterRecordCommit(int nth, std::function<void()> swap) {
    auto left = std::make_shared<int>(nth);
    g_after_record_commit = [left, swap = std::move(swap)] {
      if (--*left == 0) swap();
    };
  }
  ~SwapAfterRecordCommit() { g_after_record_commit = nullptr; }
  SwapAfterRecordCommit(const SwapAfterRecordCommit&) = delete;
  SwapAfterRecordCommit& operator=(const SwapAfterRecordCommit&) = delete;
};

// `from` renamed to `kept` and `by` put under its name.
void swap_folder(const fs::path& from, const fs::path& kept, const fs::path& by) {
  fs::rename(from, kept);
  fs::rename(by, from);
}

TEST(TransferEncryptionPlan, BoundsAtTheirEdges) {
  struct Case {
    std::uint64_t entries, bytes, receipt;
    std::uint64_t plaintext_bound, encrypted_bound;  // 0: fails with `message`
    const char* message;
  };
  constexpr std::uint64_t kOneEntryManifest = 6464 + 65536;
  const Case cases[] = {
      // 10 entries, no bytes: 11 payload entries, one chunk.
      {10, 0, 700, 700 + 11 * 6464 + 65536 + 12, 700 + 11 * 6464 + 65536 + 12 + 20 + 65548, ""},
      // A plaintext bound of exactly 1 MiB is one chunk, one byte more is two.
      {0, 1048576 - kOneEntryManifest - 12 - 100, 100, 1048576, 1048576 + 20 + 65548, ""},
      {0, 1048576 - kOneEntryManifest - 12 - 99, 100, 1048577, 1048577 + 40 + 65548, ""},
      {1100005, 0, 1, 1 + 1100006ull * 6464 + 65536 + 12, 0, nullptr},
      {1100006, 0, 1, 0, 0, "Chromium autoninja 转移加密预检载荷条目超过构建边界"},
      {UINT64_MAX, 0, 1, 0, 0, "Chromium autoninja 转移加密预检载荷条目计数溢出"},
      {1, UINT64_MAX, 1, 0, 0, "Chromium autoninja 转移加密预检载荷容量溢出"},
      {1, UINT64_MAX - 200, 1, 0, 0, "Chromium autoninja 转移加密预检明文容量上界溢出"},
      {1, UINT64_MAX - 20000000, 1, 0, 0, "Chromium autoninja 转移加密预检密文容量上界溢出"},
  };
  for (const Case& c : cases) {
    auto plan = plan_envelope_sizes(c.entries, c.bytes, c.receipt);
    if (c.plaintext_bound == 0) {
      ASSERT_FALSE(plan.has_value()) << c.message;
      EXPECT_EQ(plan.error(), c.message);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->payload_entry_count, c.entries + 1);
    EXPECT_EQ(plan->plaintext_bytes_upper_bound, c.plaintext_bound);
    if (c.message) EXPECT_EQ(plan->encrypted_bytes_upper_bound, c.encrypted_bound);
  }
}

TEST(TransferRecords, NamesCountsAndRoundTrips) {
  ArchiveIdentity a{kRev, std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'), std::string(64, 'E'), 7, 1000};
  const RestoreSource s = *transfer_source(a, "0123456789ABCDEF" + std::string(48, 'F'), 812);
  EXPECT_EQ(s.restore_entry_count, 8u);
  EXPECT_EQ(s.restore_bytes, 1812u);
  ArchiveIdentity full = a;
  full.archive_entry_count = UINT64_MAX;
  EXPECT_EQ(transfer_source(full, "x", 1).error(), "Chromium autoninja 备份转移预检条目计数溢出");
  full = a;
  full.archive_bytes = UINT64_MAX - 5;
  EXPECT_EQ(transfer_source(full, "x", 6).error(), "Chromium autoninja 备份转移预检容量溢出");

  const std::string confirmation = "TRANSFER-AUTONINJA-BACKUP:" + kRev + ":00112233445566AA";
  const auto intent = new_transfer_intent(s, confirmation);
  EXPECT_EQ(intent.target_name, ".dovevid-autoninja-transfer-" + kRev + "-0123456789ABCDEF");
  EXPECT_EQ(intent.partial_name, intent.target_name + ".partial");
  EXPECT_EQ(intent.receipt_name, ".dovevid-autoninja-transfer-receipt-" + kRev + "-0123456789ABCDEF.json");
  EXPECT_EQ(intent.receipt_partial_name, intent.receipt_name + ".partial");
  const std::string text = *serialize_record(intent);
  EXPECT_NE(text.find("\"transferEntryCount\": 8,\n  \"transferBytes\": 1812,"), std::string::npos);
  EXPECT_EQ(*parse_backup_transfer_intent(text), intent);
  const auto receipt = new_transfer_completion_receipt(intent);
  const std::string receipt_text = *serialize_record(receipt);
  EXPECT_EQ(*parse_backup_transfer_completion_receipt(receipt_text), receipt);
  // Neither reads as the other, nor as the restore's records of the same layout.
  EXPECT_FALSE(parse_backup_transfer_intent(receipt_text));
  EXPECT_FALSE(parse_backup_restore_intent(text));
  EXPECT_FALSE(parse_backup_transfer_intent(*serialize_record(new_restore_intent(s, confirmation))));
  auto other = intent;
  ++other.source.restore_bytes;
  EXPECT_FALSE(transfer_intent_18_eq(intent, other));
}

// Two real folders under several spellings: one folder gives one value, a case-different folder another, and
// the counts are bound too.
TEST(TransferRecords, ConfirmationBindsRootsAndCounts) {
  dovevid::testing::TempHome home;
  const fs::path b = home.root() / "b", t = home.root() / "Transfer", lower = home.root() / "transfer";
  fs::create_directories(b);
  fs::create_directories(t);
  fs::create_directories(lower);
  ArchiveIdentity a{kRev, std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'), std::string(64, 'E'), 7, 1000};
  const RestoreSource s = *transfer_source(a, std::string(64, 'F'), 812);
  const std::string value = *transfer_confirmation_value(b, t, s);
  EXPECT_TRUE(value.starts_with("TRANSFER-AUTONINJA-BACKUP:" + kRev + ":"));
  EXPECT_EQ(*transfer_confirmation_value(b.native() + "/", t.native() + "/./", s), value);
  EXPECT_NE(*transfer_confirmation_value(b, lower, s), value);
  EXPECT_NE(*transfer_confirmation_value(t, b, s), value);
  RestoreSource bigger = s;
  ++bigger.restore_bytes;
  EXPECT_NE(*transfer_confirmation_value(b, t, bigger), value);
  EXPECT_EQ(transfer_confirmation_value(b, home.root() / "missing", s).error(),
            "Chromium autoninja 转移确认值无法绑定目录身份");
}

// A backup root B holding a finished backup made by hand under its real name, and a transfer root T beside it.
// A layout of T is spelt by letters: L lock, I intent, S intent staging file, P partial tree, T target, R
// receipt, Q receipt staging file, F a foreign file, X a failed tree.
class TransferStage : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    B = root() / "B";
    const fs::path staging = root() / "staging";
    write_file(staging / "gn-input/toolchain.txt", "is_debug = false\n");
    write_file(staging / "gn-input/obj/a.txt", "ninja");
    write_file(staging / "built/chrome.exe", std::string(5000, 'x'));
    write_file(staging / "built/sub/a.pak", "pak");
    write_file(staging / "autoninja-receipt.json", "{\"a\": 1}\n");
    write_file(staging / "finalization-receipt.json", "{\"f\": 1}\n");
    ArchiveIdentity a{kRev, "", "", sha256_upper_hex(read_all(staging / "autoninja-receipt.json")),
                      sha256_upper_hex(read_all(staging / "finalization-receipt.json")), 4 + 3 + 3,
                      17 + 5 + 5000 + 3 + 9 + 9};
    a.input_tree_sha256 = measure_tree_stable(staging / "gn-input", kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit,
                                              kGnGeneratedTreeLabel)
                              ->sha256;
    a.output_tree_sha256 = measure_tree_stable(staging / "built", kAutoninjaOutputTreeEntryLimit,
                                               kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel)
                               ->sha256;
    ASSERT_TRUE(write_backup_completion_receipt(staging, new_backup_completion_receipt(a)));
    pin = sha256_upper_hex(read_all(staging / std::string(kBackupCompletionReceiptName)));
    fs::create_directories(B);
    write_file(B / ".dovevid-autoninja-backup.lock", "");
    backup = B / backup_target_name(kRev, a.finalization_receipt_sha256);
    fs::rename(staging, backup);
    fs::create_directories(T());
    auto p = preflight();
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->ready);
    ASSERT_TRUE(p->transfer_root_empty);
    intent = new_transfer_intent_from_preflight(*p);
  }
  fs::path T() const { return root() / "T"; }
  Result<ChromiumAutoninjaBackupTransferPreflightReport> preflight() {
    return preflight_backup_transfer(B.native(), T().native(), kRev, pin);
  }
  Result<ChromiumAutoninjaBackupTransferExecutionReport> run() {
    return transfer_autoninja_backup(B.native(), T().native(), kRev, pin, intent.confirmation);
  }
  fs::path failed_tree(int i) const {
    return T() / (std::string(kTransferFailedPrefix) + std::string(31, 'a') + char('0' + i));
  }
  void lay_out(std::string_view l) {
    fs::remove_all(T());
    fs::create_directories(T());
    auto has = [&](char c) { return l.find(c) != std::string_view::npos; };
    if (has('L')) write_file(T() / std::string(kTransferLockName), "");
    if (has('I')) {
      ASSERT_TRUE(write_backup_transfer_intent(T(), intent));
    }
    if (has('S')) write_file(T() / std::string(kTransferIntentStaging), "{");
    if (has('T')) {
      ASSERT_TRUE(create_transfer_partial_tree(backup, T() / intent.partial_name, intent));
      fs::rename(T() / intent.partial_name, T() / intent.target_name);
    }
    if (has('P')) write_file(T() / intent.partial_name / "built/half", "x");
    if (has('R')) {
      ASSERT_TRUE(write_backup_transfer_completion_receipt(T(), intent, new_transfer_completion_receipt(intent)));
    }
    if (has('Q')) write_file(T() / intent.receipt_partial_name, "{");
    if (has('F')) write_file(T() / "notes.txt", "");
    if (has('X')) fs::create_directory(failed_tree(0));
  }
  fs::path B, backup;
  std::string pin;
  ChromiumAutoninjaBackupTransferIntent intent;
};

TEST_F(TransferStage, RootStateTable) {
  struct Row {
    const char* layout;
    bool recognised, intent, partial, target, receipt, recoverable, recovery, reusable, ready;
  };
  const Row rows[] = {
      {"", true, false, false, false, false, false, false, false, true},
      {"L", true, false, false, false, false, false, false, false, true},
      {"LX", true, false, false, false, false, false, false, false, true},
      {"LI", true, true, false, false, false, true, true, false, true},
      {"LS", true, false, false, false, false, true, true, false, true},
      {"LIP", true, true, true, false, false, true, true, false, true},
      {"LISPX", true, true, true, false, false, true, true, false, true},
      {"LIT", true, true, false, true, false, true, true, false, true},
      {"LITQ", true, true, false, true, false, true, true, false, true},
      {"LITR", true, true, false, true, true, true, true, true, true},
      {"LTR", true, false, false, true, true, false, false, true, true},
      {"LTRS", true, false, false, true, true, true, true, true, true},
      {"LTRF", false, false, false, true, true, false, false, false, false},
      {"F", false, false, false, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    lay_out(row.layout);
    auto p = preflight();
    ASSERT_TRUE(p) << p.error();
    const TransferRootState& s = p->state;
    EXPECT_EQ(s.transfer_state_recognized, row.recognised);
    EXPECT_EQ(s.active_intent_present, row.intent);
    EXPECT_EQ(s.partial_tree_present, row.partial);
    EXPECT_EQ(s.target_present, row.target);
    EXPECT_EQ(s.completion_receipt_present, row.receipt);
    EXPECT_EQ(s.recoverable_state_present, row.recoverable);
    EXPECT_EQ(s.recovery_ready, row.recovery);
    EXPECT_EQ(s.existing_completed_transfer_reusable, row.reusable);
    EXPECT_EQ(p->ready, row.ready);
    EXPECT_EQ(p->transfer_root_empty, std::string_view(row.layout).empty());
  }
  // Eight failed trees: kept and counted; beside a partial tree no room to move it aside; a ninth refused.
  lay_out("LIP");
  for (int i = 0; i < 8; ++i) fs::create_directory(failed_tree(i));
  auto full = preflight();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->state.failed_tree_count, 8u);
  EXPECT_FALSE(full->state.quarantine_capacity_ready);
  EXPECT_FALSE(full->ready);
  fs::create_directory(T() / (std::string(kTransferFailedPrefix) + std::string(32, 'b')));
  EXPECT_EQ(preflight().error(), "Chromium autoninja 转移预检失败树超过保留上限");

  const std::pair<const char*, const char*> refused[] = {
      {"LP", "Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突"},
      {"LIPT", "Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突"},
      {"LR", "Chromium autoninja 转移预检完成收据缺少对应目标"},
      {"LIQ", "Chromium autoninja 转移预检完成收据缺少对应目标"},
      {"LT", "Chromium autoninja 转移预检目标缺少完成收据与可恢复意图"},
      {"LIPQ", "Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突"},
  };
  for (const auto& [layout, message] : refused) {
    SCOPED_TRACE(layout);
    lay_out(layout);
    EXPECT_EQ(preflight().error(), message);
  }
  // Bad failed-tree names and kinds, a managed record too large, an intent of another transfer.
  for (const std::string& bad : {std::string(32, 'B'), std::string(31, 'b'), std::string(33, 'b')}) {
    lay_out("L");
    fs::create_directory(T() / (std::string(kTransferFailedPrefix) + bad));
    EXPECT_FALSE(preflight()->state.transfer_state_recognized) << bad;
    EXPECT_EQ(scan_transfer_root_entries(T(), intent).error(), "Chromium autoninja 转移失败树身份不安全") << bad;
  }
  lay_out("L");
  write_file(failed_tree(0), "");
  EXPECT_EQ(preflight().error(), "Chromium autoninja 转移预检失败树身份不安全");
  lay_out("");
  write_file(T() / std::string(kTransferLockName), std::string(65, 'x'));
  EXPECT_EQ(preflight().error(), "Chromium autoninja 转移预检管理记录身份不安全");
  lay_out("L");
  auto other = intent;
  other.confirmation = "TRANSFER-AUTONINJA-BACKUP:" + kRev + ":FFFFFFFFFFFFFFFF";
  ASSERT_TRUE(write_backup_transfer_intent(T(), other));
  EXPECT_EQ(preflight().error(), "Chromium autoninja 转移预检发现不一致的未完成意图");
}

TEST_F(TransferStage, RestartTable) {
  struct Row {
    const char* layout;
    bool recovered, quarantined, reused, committed;
  };
  const Row rows[] = {
      {"", false, false, false, true},     {"L", false, false, false, true},    {"LI", true, false, false, true},
      {"LIP", true, true, false, true},    {"LISPX", true, true, false, true}, {"LIT", true, false, false, false},
      {"LITQ", true, false, false, false}, {"LITR", true, false, true, false},  {"LTR", false, false, true, false},
      {"LTRS", false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    lay_out(row.layout);
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->existing_intent_recovered, row.recovered);
    EXPECT_EQ(done->partial_tree_quarantined, row.quarantined);
    EXPECT_EQ(done->existing_completed_transfer_reused, row.reused);
    EXPECT_EQ(done->target_committed, row.committed);
    auto settled = check_transfer_completion_state(T(), intent);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(done->transfer_completion_receipt_sha256, settled->sha256);
    const std::size_t failed = (row.quarantined ? 1 : 0) + (std::string_view(row.layout).find('X') != std::string_view::npos);
    EXPECT_EQ(list_transfer_root_entries(T())->size(), 3u + failed);
    EXPECT_EQ(*scan_transfer_root_entries(T(), intent), failed);
    auto audit = audit_backup_transfers(T().native(), kRev, settled->sha256);
    ASSERT_TRUE(audit) << audit.error();
    EXPECT_EQ(audit->failed_tree_count, failed);
    EXPECT_TRUE(fs::is_directory(backup));
  }

  // States the preflight already refuses or does not call ready: refused, nothing changed.
  const std::pair<const char*, const char*> refused[] = {
      {"LP", "Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突"},
      {"LT", "Chromium autoninja 转移预检目标缺少完成收据与可恢复意图"},
      {"LR", "Chromium autoninja 转移预检完成收据缺少对应目标"},
      {"LF", "Chromium autoninja 转移确认值与当前备份或目标不一致"},
  };
  for (const auto& [layout, message] : refused) {
    SCOPED_TRACE(layout);
    lay_out(layout);
    const auto before = *list_transfer_root_entries(T());
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), message);
    EXPECT_EQ(*list_transfer_root_entries(T()), before);
  }
  // With 8 failed trees kept a partial tree cannot be moved aside: not ready, refused before the lock.
  lay_out("LIP");
  for (int i = 0; i < 8; ++i) fs::create_directory(failed_tree(i));
  const auto before = *list_transfer_root_entries(T());
  EXPECT_EQ(run().error(), "Chromium autoninja 转移确认值与当前备份或目标不一致");
  EXPECT_EQ(isolate_transfer_partial_tree(T(), T() / intent.partial_name, intent).error(),
            "Chromium autoninja 转移失败树已达保留上限");
  EXPECT_EQ(*list_transfer_root_entries(T()), before);
  // The isolation refuses a partial tree named otherwise or outside the root, and with none does nothing.
  fs::create_directories(root() / "elsewhere" / intent.partial_name);
  EXPECT_EQ(isolate_transfer_partial_tree(T(), root() / "elsewhere" / intent.partial_name, intent).error(),
            "Chromium autoninja 转移部分树身份不安全");
  fs::create_directories(T() / intent.target_name);
  EXPECT_EQ(isolate_transfer_partial_tree(T(), T() / intent.target_name, intent).error(),
            "Chromium autoninja 转移部分树身份不安全");
  lay_out("LI");
  EXPECT_FALSE(*isolate_transfer_partial_tree(T(), T() / intent.partial_name, intent));

  // Another confirmation, or a backup root with an unsettled intent: nothing is written.
  lay_out("");
  EXPECT_EQ(transfer_autoninja_backup(B.native(), T().native(), kRev, pin,
                                      "TRANSFER-AUTONINJA-BACKUP:" + kRev + ":0000000000000000")
                .error(),
            "Chromium autoninja 转移确认值与当前备份或目标不一致");
  EXPECT_TRUE(fs::is_empty(T()));
  write_file(B / ".dovevid-autoninja-backup-intent.partial", "{");
  EXPECT_FALSE(run());
  EXPECT_TRUE(fs::is_empty(T()));
}

TEST_F(TransferStage, CompletionChecksAndAuditNameTable) {
  lay_out("");
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  const std::string digest = done->transfer_completion_receipt_sha256;
  auto audit = [&] { return audit_backup_transfers(T().native(), kRev, digest); };
  ASSERT_TRUE(audit()) << audit().error();

  // The payload checks: another backup's receipt, a receipt one byte longer than the counts say.
  auto sized = intent;
  ++sized.source.restore_bytes;
  EXPECT_EQ(verify_transfer_payload_source_receipt(backup, sized).error(), "Chromium autoninja 转移载荷物理规模不一致");
  auto other_receipt = intent;
  other_receipt.source.source_completion_receipt_sha256 = std::string(64, 'A');
  EXPECT_EQ(verify_transfer_payload_source_receipt(backup, other_receipt).error(),
            "Chromium autoninja 转移载荷源完成收据摘要不一致");
  auto other_confirmation = intent;
  other_confirmation.confirmation = "TRANSFER-AUTONINJA-BACKUP:" + kRev + ":FFFFFFFFFFFFFFFF";
  EXPECT_EQ(check_transfer_completion_receipt(T(), other_confirmation).error(), "Chromium autoninja 转移完成收据语义无效");

  struct Extra {
    std::string name;
    bool folder;
    const char* message;
  };
  const std::string failed = std::string(kTransferFailedPrefix);
  const Extra extras[] = {
      {failed + std::string(31, 'b'), true, "Chromium autoninja 转移审计失败树身份不安全"},
      {failed + std::string(32, 'B'), true, "Chromium autoninja 转移审计失败树身份不安全"},
      {failed + std::string(32, 'b'), false, "Chromium autoninja 转移审计失败树身份不安全"},
      {intent.partial_name, true, "Chromium autoninja 转移审计要求唯一完成目标和唯一完成收据"},
      {intent.receipt_partial_name, false, "Chromium autoninja 转移审计目标身份不安全"},
      {".dovevid-autoninja-transfer", false, "Chromium autoninja 转移审计根包含未认领管理项"},
      {".dovevid-autoninja-transfer.x", false, "Chromium autoninja 转移审计根包含未认领管理项"},
      {std::string(kTransferIntentStaging), false, "Chromium autoninja 转移审计发现未收敛意图"},
      {"notes", true, "Chromium autoninja 转移审计根包含未受控条目"},
  };
  for (const Extra& e : extras) {
    SCOPED_TRACE(e.name);
    if (e.folder)
      fs::create_directory(T() / e.name);
    else
      write_file(T() / e.name, "");
    EXPECT_EQ(audit().error(), e.message);
    fs::remove(T() / e.name);
  }
  for (int i = 0; i < 8; ++i) fs::create_directory(failed_tree(i));
  EXPECT_EQ(audit()->failed_tree_count, 8u);
  fs::create_directory(T() / (failed + std::string(32, 'c')));
  EXPECT_EQ(audit().error(), "Chromium autoninja 转移审计失败树超过策略上限");
  fs::remove(T() / (failed + std::string(32, 'c')));

  // A finished root that still holds its receipt's staging file is not settled.
  write_file(T() / intent.receipt_partial_name, "{");
  EXPECT_EQ(check_transfer_completion_state(T(), intent).error(), "Chromium autoninja 转移完成状态未收敛");
  fs::remove(T() / intent.receipt_partial_name);

  // A receipt the transfer audit's count limit refuses, pinned by its own digest.
  fs::remove(T() / intent.receipt_name);
  auto big = new_transfer_completion_receipt(intent);
  big.source.archive.archive_entry_count = 1100005;
  big.source.restore_entry_count = 1100006;
  ASSERT_TRUE(write_backup_transfer_completion_receipt(T(), intent, big));
  const std::string big_digest = *hash_gn_generated_file(T() / intent.receipt_name, 1, 4096);
  EXPECT_EQ(audit_backup_transfers(T().native(), kRev, big_digest).error(), "Chromium autoninja 转移审计完成收据语义无效");
  EXPECT_EQ(audit().error(), "Chromium autoninja 转移审计完成收据摘要不一致");

  // The audit's own argument checks come first.
  EXPECT_EQ(audit_backup_transfers(T().native() + " ", kRev, digest).error(),
            "Chromium autoninja 转移审计要求现有、本地、普通绝对目录");
  EXPECT_EQ(audit_backup_transfers(T().native(), std::string(40, 'A'), digest).error(),
            "Chromium autoninja 转移审计提交必须是 40 位小写十六进制");
}


// A folder swapped in between the checks and the copy (after the intent's commit): the transfer root replaced by
// a link to a decoy or by a new folder under its name, the backup root by a new folder (no link anywhere) holding
// a tampered copy of the backup. The run stops, nothing lands in the decoy; the copy and every check of it read
// only the backup folder that was held, so the target is a copy of that folder, and the run then refuses because
// the backup root is no longer the folder it held. The next run, the root back in place, reuses the target.
TEST_F(TransferStage, SwappedFoldersDoNotRedirectTheCopy) {
  const fs::path moved = root() / "T.moved", decoy = root() / "decoy";
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link);
    lay_out("L");
    fs::create_directories(decoy);
    {
      SwapAfterRecordCommit swap(1, [&] {
        fs::rename(T(), moved);
        if (as_link)
          fs::create_directory_symlink(decoy, T());
        else
          fs::create_directory(T());
      });
      EXPECT_FALSE(run());
    }
    EXPECT_TRUE(fs::is_empty(decoy));
    if (!as_link) {
      EXPECT_TRUE(fs::is_empty(T()));
    }
    EXPECT_FALSE(fs::exists(moved / intent.partial_name));
    EXPECT_TRUE(fs::exists(moved / std::string(kTransferIntentName)));
    fs::remove_all(T());
    fs::rename(moved, T());
    fs::remove_all(decoy);
  }

  lay_out("L");
  const fs::path tampered = root() / "B.tampered", kept = root() / "B.moved";
  fs::copy(B, tampered, fs::copy_options::recursive);
  write_file(tampered / backup.filename() / "gn-input" / "planted", "x");
  {
    SwapAfterRecordCommit swap(1, [&] { swap_folder(B, kept, tampered); });
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chromium autoninja 转移完成前源备份根发生漂移");
  }
  EXPECT_FALSE(fs::exists(T() / intent.target_name / "gn-input" / "planted"));
  fs::remove_all(B);
  fs::rename(kept, B);
  EXPECT_EQ(std::system(("diff -r '" + backup.native() + "' '" + (T() / intent.target_name).native() + "'").c_str()), 0);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->existing_completed_transfer_reused);
}

// The backup root swapped for an identical copy once the receipt is written: by path it lists the same names and
// holds the same payload, but it is not the folder that was held, listed and copied, so the run does not report
// the source as unchanged.
TEST_F(TransferStage, BackupRootSwappedForACopyIsDrift) {
  lay_out("L");
  const fs::path copy = root() / "B.copy", kept = root() / "B.moved";
  fs::copy(B, copy, fs::copy_options::recursive);
  {
    SwapAfterRecordCommit swap(2, [&] { swap_folder(B, kept, copy); });
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Chromium autoninja 转移完成前源备份根发生漂移");
  }
  fs::remove_all(B);
  fs::rename(kept, B);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->existing_completed_transfer_reused);
}

// The transfer made into T, then imported into a second backup root D. A layout of D: L lock, I import intent,
// S intent staging file, P partial tree, T target, X a failed tree, U an unclaimed management name.
class TransferImport : public TransferStage {
 protected:
  void SetUp() override {
    TransferStage::SetUp();
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    receipt_pin = done->transfer_completion_receipt_sha256;
    fs::create_directories(D());
    auto p = import_preflight();
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->ready);
    intent_in = new_transfer_import_intent(*p);
  }
  fs::path D() const { return root() / "D"; }
  Result<ChromiumAutoninjaTransferImportPreflightReport> import_preflight() {
    return preflight_transfer_import(T().native(), D().native(), kRev, receipt_pin);
  }
  Result<ChromiumAutoninjaTransferImportExecutionReport> import(const std::string& confirmation) {
    return import_transferred_backup(T().native(), D().native(), kRev, receipt_pin, confirmation);
  }
  void lay_out_import(std::string_view l) {
    fs::remove_all(D());
    fs::create_directories(D());
    auto has = [&](char c) { return l.find(c) != std::string_view::npos; };
    if (has('L')) write_file(D() / ".dovevid-autoninja-backup.lock", "");
    if (has('I')) {
      ASSERT_TRUE(write_backup_transfer_import_intent(D(), intent_in));
    }
    if (has('S')) write_file(D() / ".dovevid-autoninja-backup-intent.partial", "{");
    if (has('T')) {
      ASSERT_TRUE(copy_transferred_backup(T() / intent_in.source_name, D() / intent_in.partial_name, intent_in));
      fs::rename(D() / intent_in.partial_name, D() / intent_in.target_name);
    }
    if (has('P')) write_file(D() / intent_in.partial_name / "built/half", "x");
    if (has('X')) fs::create_directory(D() / (".dovevid-autoninja-backup-failed-" + std::string(32, 'c')));
    if (has('U')) write_file(D() / ".dovevid-autoninja-backup.x", "");
  }
  std::string receipt_pin;
  ChromiumAutoninjaBackupTransferImportIntent intent_in;
};

TEST_F(TransferImport, RecordNamesAndConfirmation) {
  EXPECT_EQ(intent_in.source_name, intent.target_name);
  EXPECT_EQ(intent_in.target_name, backup.filename().string());
  EXPECT_EQ(intent_in.partial_name, intent_in.target_name + ".partial");
  const std::string text = *serialize_record(intent_in);
  EXPECT_EQ(*parse_backup_transfer_import_intent(text), intent_in);
  // The backup root's one intent slot: neither stage's reader takes the other's record.
  EXPECT_FALSE(parse_backup_intent(text));
  EXPECT_FALSE(parse_backup_transfer_import_intent(*serialize_record(new_backup_intent(intent_in.source.archive))));
  EXPECT_TRUE(intent_in.confirmation.starts_with("IMPORT-TRANSFERRED-AUTONINJA-BACKUP:" + kRev + ":"));
  // The import's own names and failed trees leave the value alone; any other name in either root changes it.
  lay_out_import("LISX");
  EXPECT_EQ(import_preflight()->confirmation, intent_in.confirmation);
  lay_out_import("");
  fs::create_directory(D() / "photos");
  EXPECT_NE(import_preflight()->confirmation, intent_in.confirmation);
  auto refused = import(intent_in.confirmation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Chromium autoninja 转移导入确认值或预检状态无效");
  EXPECT_EQ(std::distance(fs::directory_iterator(D()), fs::directory_iterator()), 1);
  fs::remove(D() / "photos");
  write_file(T() / "notes", "");
  EXPECT_FALSE(import_preflight());  // the transfer audit refuses a foreign name in the transfer root
  fs::remove(T() / "notes");
}

TEST_F(TransferImport, StateTableRestartTableAndAudit) {
  struct Row {
    const char* layout;
    bool recognised, intent, partial, target, recoverable, reusable, ready;
  };
  const Row rows[] = {
      {"", true, false, false, false, false, false, true},
      {"LX", true, false, false, false, false, false, true},
      {"LI", true, true, false, false, true, false, true},
      {"LS", true, false, false, false, true, false, true},
      {"LIP", true, true, true, false, true, false, true},
      {"LIT", true, true, false, true, true, true, true},
      {"LT", true, false, false, true, false, true, true},
      {"LU", false, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    lay_out_import(row.layout);
    auto p = import_preflight();
    ASSERT_TRUE(p) << p.error();
    const auto& st = p->state;
    EXPECT_EQ(st.import_state_recognized, row.recognised);
    EXPECT_EQ(st.active_intent_present, row.intent);
    EXPECT_EQ(st.partial_tree_present, row.partial);
    EXPECT_EQ(st.target_present, row.target);
    EXPECT_EQ(st.recoverable_state_present, row.recoverable);
    EXPECT_EQ(st.existing_target_reusable, row.reusable);
    EXPECT_EQ(p->ready, row.ready);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"LP", "Chromium autoninja 转移导入预检部分树缺少匹配意图或与完成目标冲突"},
      {"LITP", "Chromium autoninja 转移导入预检部分树缺少匹配意图或与完成目标冲突"},
  };
  for (const auto& [layout, message] : refused) {
    SCOPED_TRACE(layout);
    lay_out_import(layout);
    auto p = import_preflight();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), message);
  }

  struct Run {
    const char* layout;
    bool recovered, quarantined, reused, committed;
  };
  const Run runs[] = {
      {"", false, false, false, true},  {"LI", true, false, false, true},  {"LISPX", true, true, false, true},
      {"LIT", true, false, true, false}, {"LT", false, false, true, false},
  };
  for (const Run& row : runs) {
    SCOPED_TRACE(row.layout);
    lay_out_import(row.layout);
    auto p = import_preflight();
    ASSERT_TRUE(p) << p.error();
    auto done = import(p->confirmation);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->existing_intent_recovered, row.recovered);
    EXPECT_EQ(done->partial_tree_quarantined, row.quarantined);
    EXPECT_EQ(done->existing_completed_import_reused, row.reused);
    EXPECT_EQ(done->target_committed, row.committed);
    EXPECT_EQ(done->target_backup_count, 1u);
    EXPECT_FALSE(fs::exists(D() / ".dovevid-autoninja-backup-intent.json"));
    auto audit = audit_transfer_import(T().native(), D().native(), kRev, receipt_pin, pin);
    ASSERT_TRUE(audit) << audit.error();
    EXPECT_EQ(audit->target_backup_count, 1u);
  }
  // The audit: another source pin, a lower-case pin, the imported backup gone.
  EXPECT_EQ(audit_transfer_import(T().native(), D().native(), kRev, receipt_pin, std::string(64, 'A')).error(),
            "Chromium autoninja 转移导入审计源备份收据 pin 不一致");
  EXPECT_EQ(audit_transfer_import(T().native(), D().native(), kRev, receipt_pin, std::string(64, 'a')).error(),
            "Chromium autoninja 转移导入审计要求规范大写源备份收据 SHA-256 pin");
  // The imported backup gone: with no backup left the backup audit's own message passes through.
  fs::rename(D() / intent_in.target_name, root() / "moved");
  EXPECT_EQ(audit_transfer_import(T().native(), D().native(), kRev, receipt_pin, pin).error(),
            "Chromium autoninja 外部备份审计未发现完成备份");
}

TEST_F(TransferImport, BackupRootEnumeration) {
  lay_out_import("L");
  for (int i = 0; i < 8; ++i)
    fs::create_directory(D() / (".dovevid-autoninja-backup-failed-" + std::string(31, 'a') + char('0' + i)));
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in)->failed_tree_count, 8u);
  fs::create_directory(D() / (".dovevid-autoninja-backup-failed-" + std::string(32, 'b')));
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in).error(), "Chromium autoninja 转移导入失败树超过保留上限");
  const std::pair<std::string, const char*> cases[] = {
      {".dovevid-autoninja-backup-failed-" + std::string(31, 'b'), "Chromium autoninja 转移导入失败树身份不安全"},
      {".dovevid-autoninja-backup-failed-" + std::string(32, 'B'), "Chromium autoninja 转移导入失败树身份不安全"},
      {".dovevid-autoninja-backup.abc", "Chromium autoninja 转移导入备份根包含未认领管理项"},
  };
  for (const auto& [name, message] : cases) {
    lay_out_import("L");
    fs::create_directory(D() / name);
    EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in).error(), message) << name;
  }
  lay_out_import("");
  fs::create_directory(D() / ".dovevid-autoninja-backup.lock");
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in).error(), "Chromium autoninja 转移导入管理文件身份不安全");
  lay_out_import("L");
  write_file(D() / intent_in.target_name, "");
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in).error(), "Chromium autoninja 转移导入目标树身份不安全");
  lay_out_import("L");
  fs::create_directory(D() / (".dovevid-autoninja-backup-" + kRev + "-0123456789abcdef"));
  EXPECT_FALSE(enumerate_transfer_import_backup_root(D(), intent_in));
  // 64 other backups enumerate; a 65th is refused; a name not of the stem is left alone.
  lay_out_import("L");
  write_file(D() / "notes.txt", "");
  for (int i = 0; i < 64; ++i) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016X", i);
    fs::create_directory(D() / (".dovevid-autoninja-backup-" + std::string(40, 'b') + "-" + tail));
  }
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in)->backup_count, 64u);
  fs::create_directory(D() / (".dovevid-autoninja-backup-" + std::string(40, 'c') + "-0123456789ABCDEF"));
  EXPECT_EQ(enumerate_transfer_import_backup_root(D(), intent_in).error(), "Chromium autoninja 转移导入备份数量超过上限");
  // The payload check: a transfer count that does not add up.
  auto sized = intent_in;
  ++sized.source.restore_entry_count;
  EXPECT_EQ(verify_transfer_import_payload(T() / intent_in.source_name, sized).error(),
            "Chromium autoninja 转移导入载荷物理规模不一致");
}

// The transfer root swapped after the import's intent for a new folder holding a tampered copy of the transfer:
// the copy and its checks read only the transferred backup that was held, the run then refuses because the
// transfer root is no longer that folder, and the next run, the root back in place, reuses the import.
TEST_F(TransferImport, SwappedTransferRootDoesNotRedirectTheCopy) {
  lay_out_import("");
  const fs::path tampered = root() / "T.tampered", kept = root() / "T.moved";
  fs::copy(T(), tampered, fs::copy_options::recursive);
  write_file(tampered / intent_in.source_name / "gn-input" / "planted", "x");
  {
    SwapAfterRecordCommit swap(1, [&] { swap_folder(T(), kept, tampered); });
    auto refused = import(intent_in.confirmation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chromium autoninja 转移导入完成前源转移根漂移");
  }
  EXPECT_FALSE(fs::exists(D() / intent_in.target_name / "gn-input" / "planted"));
  fs::remove_all(T());
  fs::rename(kept, T());
  EXPECT_EQ(std::system(("diff -r '" + (T() / intent_in.source_name).native() + "' '" +
                         (D() / intent_in.target_name).native() + "'")
                            .c_str()),
            0);
  auto p = import_preflight();
  ASSERT_TRUE(p) << p.error();
  auto done = import(p->confirmation);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->existing_completed_import_reused);
}

}  // namespace
}  // namespace dovevid::chromium_build
