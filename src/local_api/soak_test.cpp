/*
 * Checks the soak's edges without running a stress round: parameter limits, reading a stored
 * checkpoint, choosing between the two copies at start, and removing leftover rounds. The
 * checkpoints come from one builder whose totals agree with each other, are turned into text, and
 * are then spoiled in one way per row, so an outcome can be traced to that change. The file tests
 * share a soak directory under the fixture's root and write the primary and last-good copies there
 * by hand. Expected messages are compared as whole strings, so rewording one in the implementation
 * means changing it here too.
 */
#include "local_api/soak.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace dovevid::local_api {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Limits are tried on both sides. Above 40 rounds the required pause equals the largest one
// allowed, so 41 rounds pass with 5000 ms and fail with 4999 or 5001.
TEST(LocalApiSoak, Parameters) {
  struct Row {
    std::uint64_t duration;
    std::uint32_t rounds;
    std::uint64_t pause;
    std::string error;
  };
  const Row rows[] = {
      {0, 1, 0, "API soak 时长必须在 1—86400 秒之间"},
      {86401, 1, 0, "API soak 时长必须在 1—86400 秒之间"},
      {86400, 1, 0, ""},
      {1, 0, 0, "API soak 轮数必须在 1—100000 之间"},
      {1, 100001, 5000, "API soak 轮数必须在 1—100000 之间"},
      {1, 2, 5001, "API soak 轮间暂停不能超过 5000 毫秒"},
      {1, 41, 4999, "API soak 超过 40 轮时必须使用至少 5000 毫秒的轮间暂停，以避免耗尽 Windows 临时 TCP 端口"},
      {1, 41, 5000, ""},
      {1, 40, 0, ""},
  };
  for (const Row& row : rows) {
    auto checked = validate_soak_parameters(row.duration, row.rounds, row.pause);
    // An empty string stands for acceptance, so one comparison covers both results.
    EXPECT_EQ(checked ? std::string() : checked.error(), row.error) << row.duration << "/" << row.rounds << "/" << row.pause;
  }
}

// A checkpoint after `rounds` rounds of a run of at most `max_rounds`.
LocalApiSoakCheckpoint after_rounds(std::uint32_t rounds, std::uint32_t max_rounds = 3) {
  LocalApiSoakCheckpoint c;
  // The reader must accept this version for the "as written" row to pass, so it has to follow the
  // version the reader supports.
  c.app_version = "11.0.28";
  c.requested_duration_seconds = 600;
  c.max_rounds = max_rounds;
  c.pause_millis = 0;
  c.started_at = "2026-01-02T03:04:05.5+00:00";
  // The values follow the stored order of the totals and must agree within a round: 64 connections
  // are 32 accepted plus 32 rejected, and 32 client connections are 16 plus 16. Scaling by the
  // rounds keeps that true, so two rounds give 128, 64 and 64.
  const std::array<std::uint64_t, kSoakTotals> per_round{64, 32, 32, 32, 16, 16, 80, 4, 4, 4, 4, 16, 16};
  for (std::size_t i = 0; i < kSoakTotals; ++i) c.totals[i] = per_round[i] * rounds;
  c.completed_rounds = rounds;
  c.elapsed_ms = 1500ull * rounds;
  // The peak stays zero before the first round, because the reader refuses a peak without
  // completed rounds.
  c.peak_round_duration_ms = rounds ? 1500 : 0;
  return c;
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  // Text without a match comes back unchanged; a changed JSON layout then shows up as a row that
  // reads "valid" where an error was expected.
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
std::string replaced_member(const std::string& good) { return replace_first(good, "  \"pauseMillis\": 0,\n", ""); }

std::string text_of(const LocalApiSoakCheckpoint& c) { return *dump_json_pretty(soak_checkpoint_to_json(c)); }

std::string read_outcome(const fs::path& path) {
  SoakCheckpointRead read = read_soak_checkpoint(path);
  if (std::holds_alternative<SoakCheckpointAbsent>(read)) return "absent";
  if (auto* damaged = std::get_if<SoakCheckpointDamaged>(&read)) return damaged->message;
  return "valid";
}

class LocalApiSoakFiles : public dovevid::testing::IsolatedTest {
 protected:
  fs::path soak() const { return root() / "soak"; }
  fs::path primary() const { return soak() / std::string(kSoakCheckpointName); }
  fs::path last_good() const { return soak() / std::string(kSoakLastGoodName); }
  std::size_t damaged_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(soak()))
      if (entry.path().filename().string().find(".damaged-") != std::string::npos) ++n;
    return n;
  }
  void SetUp() override { fs::create_directories(soak()); }
};

TEST_F(LocalApiSoakFiles, CheckpointReader) {
  const std::string good = text_of(after_rounds(1));
  LocalApiSoakCheckpoint origin_off = after_rounds(1);
  // Index 9 is the origin count. One round gives 4, so 3 no longer fits the completed rounds.
  origin_off.totals[9] = 3;
  LocalApiSoakCheckpoint peak_without_rounds = after_rounds(0);
  peak_without_rounds.peak_round_duration_ms = 1;
  // Elapsed time is raised along with the peak, so the peak is not longer than the whole run and
  // the missing rounds remain the inconsistency.
  peak_without_rounds.elapsed_ms = 1;
  LocalApiSoakCheckpoint other_version = after_rounds(1);
  other_version.app_version = "11.0.27";
  std::string padded = good;
  // The spaces go before the closing brace, where JSON allows them, and bring the text to 65536
  // bytes: a 600-byte text would get 64936.
  padded.insert(padded.size() - 1, std::string(65536 - good.size(), ' '));
  struct Row {
    const char* name;
    std::string text;
    std::string outcome;
  };
  const std::string invalid = "API soak 检查点 JSON 或字段无效";
  // Cutting two characters removes the final newline and brace so that a member can be appended.
  // The repeated maxRounds has the same value as the first, which shows that a duplicate is
  // refused even when both agree.
  const Row rows[] = {
      {"as written", good, "valid"},
      {"exactly 64 KiB", padded, "valid"},
      {"one byte more", padded + " ", "API soak 检查点不是安全的有界普通文件"},
      {"empty", "", "API soak 检查点不是安全的有界普通文件"},
      {"cut off", good.substr(0, good.size() / 2), invalid},
      {"extra member", good.substr(0, good.size() - 2) + ",\n  \"x\": 1\n}", invalid},
      {"missing member", replaced_member(good), invalid},
      {"repeated member", good.substr(0, good.size() - 2) + ",\n  \"maxRounds\": 3\n}", invalid},
      {"negative", replace_first(good, "\"maxRounds\": 3", "\"maxRounds\": -3"), invalid},
      {"other version", text_of(other_version), "API soak 检查点版本不受支持"},
      {"totals off", text_of(origin_off), "API soak 检查点聚合计数不一致"},
      {"peak without rounds", text_of(peak_without_rounds), "API soak 检查点聚合计数不一致"},
  };
  for (const Row& row : rows) {
    write_file(primary(), row.text);
    EXPECT_EQ(read_outcome(primary()), row.outcome) << row.name;
  }
  EXPECT_EQ(read_outcome(last_good()), "absent");
}

TEST_F(LocalApiSoakFiles, StartingStates) {
  // A run whose rounds are all done goes straight to completion, so no round runs here.
  const LocalApiSoakCheckpoint done = after_rounds(3);
  const LocalApiSoakCheckpoint behind = after_rounds(2);
  struct Row {
    const char* name;
    std::optional<std::string> primary, last_good;
    bool recovered, reconciled;
    std::uint64_t evidence;
  };
  // A missing file leaves no evidence, while a cut-off one is kept and counted. Reconciled is
  // expected whenever the copies differ or one is unusable, recovered only when the primary is.
  const Row rows[] = {
      {"both alike", text_of(done), text_of(done), false, false, 0},
      {"primary ahead", text_of(done), text_of(behind), false, true, 0},
      {"last-good ahead", text_of(behind), text_of(done), false, true, 0},
      {"primary missing", std::nullopt, text_of(done), true, true, 0},
      {"primary cut off", text_of(done).substr(0, 40), text_of(done), true, true, 1},
      {"last-good missing", text_of(done), std::nullopt, false, true, 0},
  };
  for (const Row& row : rows) {
    // Each row starts from an empty directory, since damaged files kept by an earlier row would be
    // counted again.
    fs::remove_all(soak());
    fs::create_directories(soak());
    if (row.primary) write_file(primary(), *row.primary);
    if (row.last_good) write_file(last_good(), *row.last_good);
    // These arguments repeat the values stored by after_rounds; a different pause, for one, would
    // be refused instead of resumed.
    auto report = run_local_api_transport_soak_test(soak(), 600, 3, 0);
    ASSERT_TRUE(report) << row.name << ": " << report.error();
    EXPECT_TRUE(report->resumed) << row.name;
    EXPECT_EQ(report->checkpoint_recovered, row.recovered) << row.name;
    EXPECT_EQ(report->checkpoint_reconciled, row.reconciled) << row.name;
    EXPECT_EQ(report->preserved_evidence, row.evidence) << row.name;
    EXPECT_EQ(report->termination_reason, "max-rounds-reached") << row.name;
    EXPECT_EQ(report->final_state.completed_rounds, 3u) << row.name;
    EXPECT_FALSE(fs::exists(primary()) || fs::exists(last_good())) << row.name;
    EXPECT_EQ(damaged_files(), row.evidence) << row.name;
  }

  // Another pause while a valid checkpoint exists: refused, both files as they were.
  fs::remove_all(soak());
  fs::create_directories(soak());
  write_file(primary(), text_of(behind));
  write_file(last_good(), text_of(done));
  // Only the pause differs, 10 against 0. The copies also disagree, so finding both unchanged
  // shows that the refusal comes before any reconciling.
  EXPECT_EQ(run_local_api_transport_soak_test(soak(), 600, 3, 10).error(), "API soak 参数与未完成检查点不一致");
  EXPECT_EQ(read_file(primary()), text_of(behind));
  EXPECT_EQ(read_file(last_good()), text_of(done));

  // Both damaged: both kept aside and the run refused; the next start is fresh.
  write_file(primary(), "{");
  // An empty file counts as damaged, not absent, which is why two files are kept.
  write_file(last_good(), "");
  EXPECT_EQ(run_local_api_transport_soak_test(soak(), 600, 3, 0).error(), "API soak 检查点无法恢复；已保留 2 份现场");
  EXPECT_EQ(damaged_files(), 2u);
  EXPECT_FALSE(fs::exists(primary()) || fs::exists(last_good()));
}

TEST_F(LocalApiSoakFiles, LeftoverRounds) {
  const fs::path full = soak() / (std::string(kStressRoundPrefix) + "a");
  fs::create_directories(full / "clients");
  for (int i = 0; i < 254; ++i) write_file(full / "clients" / std::to_string(i), "x");  // 256 paths with both folders
  EXPECT_EQ(*recover_interrupted_soak_rounds(soak()), 1u);
  EXPECT_FALSE(fs::exists(full));

  fs::create_directories(full / "clients");
  // One file more than before makes 257 paths, just over the limit.
  for (int i = 0; i < 255; ++i) write_file(full / "clients" / std::to_string(i), "x");
  const fs::path linked = soak() / (std::string(kStressRoundPrefix) + "b");
  fs::create_directories(linked);
  fs::create_directory_symlink(root(), linked / "out");
  auto refused = recover_interrupted_soak_rounds(soak());
  ASSERT_FALSE(refused);
  // Directory iteration order is unspecified, so either bad candidate may be met first.
  EXPECT_TRUE(refused.error() == "中断 soak 轮次超过条目上限" || refused.error() == "中断 soak 轮次含符号链接或重解析点")
      << refused.error();
  // Nothing is removed unless every candidate passed.
  EXPECT_TRUE(fs::exists(full) && fs::exists(linked));
  fs::remove_all(linked);
  EXPECT_EQ(recover_interrupted_soak_rounds(soak()).error(), "中断 soak 轮次超过条目上限");
  // Removing two files leaves 253 of one byte each; with big and the two folders that is 256
  // paths, so only the size can be refused.
  fs::remove(full / "clients" / "0");
  fs::remove(full / "clients" / "1");
  write_file(full / "big", std::string(4 * 1024 * 1024 - 252, 'x'));  // 256 paths, 4 MiB and one byte in all
  EXPECT_EQ(recover_interrupted_soak_rounds(soak()).error(), "中断 soak 轮次超过体积上限");
  write_file(full / "big", std::string(4 * 1024 * 1024 - 253, 'x'));  // exactly 4 MiB
  EXPECT_EQ(*recover_interrupted_soak_rounds(soak()), 1u);
}

}  // namespace
}  // namespace dovevid::local_api
