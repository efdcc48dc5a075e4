/*
 * Exercises appending, classifying, inspecting and paging of the hash-chained log against files
 * laid out by hand. Chain builds valid chain text, and table-driven tests write it to the current,
 * rotated and archive files, damage it in one place and then compare the exact error or the exact
 * bytes left on disk. Tests on dir() call the root-level functions directly, while those that
 * resolve the workspace go through the public calls and commands. Each table row starts from an
 * emptied folder or from its own text, so the order of rows does not matter.
 */
#include "audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "audit/audit_event.hpp"
#include "audit/audit_format.hpp"
#include "audit/audit_reading.hpp"
#include "audit/commands.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::audit;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The number becomes the last twelve hex digits of a version 4 UUID, so 10 ends in 00000000000a.
// The text is 36 characters and the buffer's 37th byte holds the terminator; a number above 48
// bits would be cut off. The timestamp and the other fields are constant, which makes line lengths
// and hashes repeatable.
AuditEvent fixed_event(std::uint64_t n, std::string message = "环境已启动") {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return AuditEvent{id, "2026-01-02T03:04:05+00:00", "desktop", "launch-profile", std::nullopt, true, message};
}

// Builds chain text the way the writer does, starting at any position.
struct Chain {
  // next and previous are the link to the coming record and must move together. Clearing text
  // alone starts a second file that continues the first: after two records, next is still 3 and
  // previous is the hash of record 2.
  std::uint64_t next = 1;
  std::string previous{kZeroHash};
  std::string text;
  // Counts events apart from the sequence, so ids go on rising across files of one chain and a new
  // Chain begins again with the id of event 1.
  std::uint64_t ids = 0;

  // Builds the record that would come next without advancing the chain, which lets fill_to measure
  // a line before deciding to add it. The hash is computed last because it covers the fields set
  // above it.
  AuditRecordV2 make(std::string message) const {
    AuditRecordV2 r;
    r.sequence = next;
    r.previous_hash = previous;
    r.event = fixed_event(ids + 1, std::move(message));
    r.entry_hash = *compute_audit_entry_hash(r);
    return r;
  }
  // Stores the line with its newline and then moves the link forward. The result is the chain
  // itself, so calls can be strung together and .text read at the end.
  Chain& add(std::string message = "环境已启动") {
    AuditRecordV2 r = make(std::move(message));
    text += audit_record_line(r) + "\n";
    previous = r.entry_hash;
    ++next;
    ++ids;
    return *this;
  }
  Chain& add_n(int n) {
    for (int i = 0; i < n; ++i) add();
    return *this;
  }
  // Pads with valid records until the text is exactly `size` bytes long: long records of four-byte
  // characters first (fewer lines to verify), then ASCII ones sized to land on the byte.
  Chain& fill_to(std::size_t size) {
    // Measures with the chain's present sequence number and adds one for the newline, so the
    // answer is exact only for the very next record and has to be asked again after each add.
    auto line_size = [&](const std::string& m) { return audit_record_line(make(m)).size() + 1; };
    std::string wide;
    // 300 characters of four bytes give a message of 1,200 bytes, four times what the ASCII
    // message of equal character count takes.
    for (int i = 0; i < 300; ++i) wide += "𝕏";
    const std::string ascii(300, 'x');
    while (size - text.size() > line_size(wide) + 3 * line_size(ascii)) add(wide);
    while (size - text.size() > 3 * line_size(ascii)) add(ascii);
    // At most three full ASCII lines are left here, so an even share never needs a message over
    // 300 characters. Each round divides what remains by the lines still to write and the last
    // takes the rest: 1,501 bytes become lines of 500, 500 and 501.
    for (int left = 3; left > 0; --left) {
      // Measured anew each round, since the sequence number may have gained a digit with the line
      // before.
      std::size_t base = line_size("");
      std::size_t remaining = size - text.size();
      add(std::string(left == 1 ? remaining - base : remaining / left - base, 'x'));
    }
    return *this;
  }
};

std::string legacy_lines(std::initializer_list<AuditEvent> events) {
  std::string out;
  for (const auto& e : events) out += legacy_audit_line(e) + "\n";
  return out;
}

// Maps file names to full contents, so comparing two snapshots also notices a file that was
// created or removed, not just one that was rewritten.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(root)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// dir() is only a path here; the tests that use it create the folder themselves. The three file
// paths must match the names the log code uses, or the tests would arrange files it never reads.
class AuditLog : public dovevid::testing::IsolatedTest {
 public:
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
  fs::path dir() const { return root() / "ws"; }
  fs::path current() const { return dir() / "operations.jsonl"; }
  fs::path rotated() const { return dir() / "operations.jsonl.1"; }
  fs::path archive() const { return dir() / "operations.legacy.jsonl"; }
};

// The event that the table's appends write; its line length is fixed, so the caps can be hit exactly.
AuditEvent appended_event() { return fixed_event(999'999, "追加记录"); }
// The padding keeps the sequence numbers at four digits (about 1,400 records), so the line after it is as long as this one.
std::size_t appended_line_size(const Chain& before) {
  // Any four-digit sequence and any 64-character hash give the same length, so 1000 and the hash
  // of the chain so far stand in for values not known until the padding is written.
  AuditRecordV2 r;
  r.sequence = 1000;
  r.previous_hash = before.previous;
  r.event = appended_event();
  r.entry_hash = *compute_audit_entry_hash(r);
  return audit_record_line(r).size() + 1;
}

}  // namespace

// For each arrangement of files the test checks the health first, then appends one record without
// a cache. A refused append must leave the folder byte for byte as it was, and an accepted one
// must carry the sequence and previous hash of the Chain returned by arrange.
TEST_F(AuditLog, ChainStates) {
  // Each arrangement returns the chain that the append must continue.
  struct Case {
    const char* name;
    std::function<Chain(const AuditLog&)> arrange;
    const char* health_before;  // null: not inspected (the 2 MiB files are slow to verify twice more)
    std::string append_error;   // empty: the append succeeds
    // After a successful append (counts are checked where health_before is given):
    std::uint64_t current_records = 0;
    std::uint64_t rotated_records = 0;
    std::uint64_t legacy_records = 0;
  };
  const std::size_t cap = kChainFileCap;
  const Case cases[] = {
      {"fresh root", [](const AuditLog&) { return Chain{}; }, "empty", "", 1, 0, 0},
      {"rotated segment, no current file",
       [](const AuditLog& t) {
         // Records 1 to 3 are in the rotated file, so the append has to create a current file
         // whose first record is number 4.
         Chain c;
         write_file(t.rotated(), c.add_n(3).text);
         return c;
       },
       "verified", "", 1, 3, 0},
      {"current continues the rotated segment",
       [](const AuditLog& t) {
         Chain c;
         write_file(t.rotated(), c.add_n(2).text);
         // Only the text is dropped; the current file gets records 3 and 4 and the append becomes
         // 5.
         c.text.clear();
         write_file(t.current(), c.add_n(2).text);
         return c;
       },
       "verified", "", 3, 2, 0},
      {"interrupted rotation: both files equal",
       [](const AuditLog& t) {
         // Inspection calls this damaged because the current file begins at 1 where 4 should
         // follow the rotated file. The append recognises the copy and keeps it once, which leaves
         // three rotated records and one current record with number 4.
         Chain c;
         c.add_n(3);
         write_file(t.rotated(), c.text);
         write_file(t.current(), c.text);
         return c;
       },
       "damaged", "", 1, 3, 0},
      {"legacy unchained current file is taken over (ids compared without case)",
       [](const AuditLog& t) {
         // Event 0xA is used because its id ends in a letter, so upper-casing really changes the
         // text. The archive's a and the current file's a_upper count as one event, which with b
         // makes the two legacy records expected.
         AuditEvent a = fixed_event(0xA), b = fixed_event(0xB), a_upper = fixed_event(0xA, "重复");
         a_upper.id = ascii_upper(a_upper.id);
         write_file(t.archive(), legacy_lines({a}));
         write_file(t.current(), legacy_lines({a_upper, b}));
         return Chain{};
       },
       "legacy", "", 1, 0, 2},
      {"mixed: legacy current beside a versioned rotated file",
       [](const AuditLog& t) {
         // The versioned file cannot be joined to unchained lines, so the append is refused and
         // both files must stay untouched.
         write_file(t.rotated(), Chain{}.add_n(2).text);
         write_file(t.current(), legacy_lines({fixed_event(7)}));
         return Chain{};
       },
       "damaged", "审计日志出现无法安全迁移的新旧格式混合状态，现场已保留"},
      {"torn last line",
       [](const AuditLog& t) {
         std::string text = Chain{}.add_n(2).text;
         // Only the final newline goes; the last record's JSON is still complete, which shows that
         // the newline itself marks a record as fully written.
         text.pop_back();
         write_file(t.current(), text);
         return Chain{};
       },
       "damaged", "当前审计日志 存在未完整提交的末行"},
      {"one tampered byte",
       [](const AuditLog& t) {
         std::string text = Chain{}.add_n(3).text;
         // rfind picks the last record. The line remains valid JSON with known fields, so only the
         // comparison with its stored hash can reject it.
         auto at = text.rfind("\"success\":true");
         text.replace(at, 14, "\"success\":false");
         write_file(t.current(), text);
         return Chain{};
       },
       "damaged", "审计完整性链哈希校验失败"},
      {"append reaches the cap exactly: plain append",
       [cap](const AuditLog& t) {
         Chain c;
         c.add();
         // The padding leaves exactly one appended line of room, so the file ends at the cap
         // itself, which is still allowed.
         c.fill_to(cap - appended_line_size(c));
         write_file(t.current(), c.text);
         return c;
       },
       nullptr, ""},
      {"append one byte past the cap: rotation",
       [cap](const AuditLog& t) {
         Chain c;
         // The current file continues this one from record 3. After the rotation the former
         // current file takes its place, so records 1 and 2 are no longer on disk.
         write_file(t.rotated(), c.add_n(2).text);  // dropped by the rotation
         c.text.clear();
         c.add();
         // One byte more than in the case before: the append would end at cap + 1 and has to go
         // into a new file.
         c.fill_to(cap - appended_line_size(c) + 1);
         write_file(t.current(), c.text);
         return c;
       },
       nullptr, ""},
      {"current file one byte over the cap",
       [cap](const AuditLog& t) {
         // The content is not even JSON, yet the size error is expected, so the size is judged
         // before the text is parsed.
         write_file(t.current(), std::string(cap + 1, 'x'));
         return Chain{};
       },
       "damaged", "审计日志超过安全体积上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    Chain chain = c.arrange(*this);
    // Taken before anything is called, so it also covers the inspection, which must not write.
    auto before = snapshot(dir());
    if (c.health_before) {
      auto health = inspect_audit_log(dir());
      // A failed inspection is read as "damaged", the same translation get_audit_health makes.
      EXPECT_EQ(health ? health->integrity : "damaged", c.health_before);
    }

    Status appended = write_audit_record(dir(), appended_event());
    if (!c.append_error.empty()) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), c.append_error);
      EXPECT_EQ(snapshot(dir()), before) << "a refused append changes no file";
      continue;
    }
    ASSERT_TRUE(appended) << appended.error();
    // The new record continues the chain that was there, whichever file held its last record.
    AuditRecordV2 expected;
    // Rebuilt from the Chain rather than read back, so a wrong sequence, link or hash in the
    // written line shows up as a difference in bytes.
    expected.sequence = chain.next;
    expected.previous_hash = chain.previous;
    expected.event = appended_event();
    expected.entry_hash = *compute_audit_entry_hash(expected);
    const std::string line = audit_record_line(expected) + "\n";
    // The count check keeps operator[] from adding an empty entry to the snapshot when there was
    // no current file.
    const std::string old_current = before.count("operations.jsonl") ? before["operations.jsonl"] : "";
    const std::string name = c.name;
    // The two cap cases are recognised by the start of their names, so renaming them in the table
    // would send them to the record counts below, which they leave at zero.
    if (name.starts_with("append reaches")) {
      EXPECT_EQ(read_file(current()), old_current + line);
      EXPECT_EQ(fs::file_size(current()), cap);
      EXPECT_EQ(read_file(rotated()), "") << "nothing rotated";
      continue;
    }
    if (name.starts_with("append one byte past")) {
      EXPECT_EQ(read_file(rotated()), old_current) << "the full segment moves aside unchanged";
      EXPECT_EQ(read_file(current()), line);
      continue;
    }
    std::string now = read_file(current());
    // Only the end is compared because earlier lines may stay in front, as when records 3 and 4
    // precede the new 5; the counts below settle the rest.
    EXPECT_TRUE(now.ends_with(line));
    auto after = inspect_audit_log(dir());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->integrity, "verified");
    EXPECT_EQ(after->current_records, c.current_records);
    EXPECT_EQ(after->rotated_records, c.rotated_records);
    EXPECT_EQ(after->legacy_records, c.legacy_records);
  }
}

// Each row changes a valid line in one respect and states whether it still reads. Member order,
// spaces and an absent targetId do not matter because the hash depends on the values, while
// unknown or repeated members are refused.
TEST_F(AuditLog, LinesAreReadByValueAndWithinLimits) {
  AuditRecordV2 r = Chain{}.make("环境已启动");
  std::string line = audit_record_line(r);
  std::string reordered = line;  // entryHash first, spaces after the colons
  // entryHash is the last member, so this also cuts the closing brace. The next line puts the hash
  // in front, skips the old opening brace with substr(1) and adds a new closing one.
  reordered.erase(reordered.find(",\"entryHash\""));
  reordered = "{\"entryHash\": \"" + r.entry_hash + "\", " + reordered.substr(1) + "}";
  std::string lower_hash = line;
  // The previous hash of a first record is all zeros, so the first match is the entryHash value.
  // The hash is the same number in other letters, but it is compared as text and fails.
  lower_hash.replace(lower_hash.find(r.entry_hash), 64, ascii_lower(r.entry_hash));
  std::string no_target = line;
  // 16 characters are the comma, the quoted name, the colon and null.
  no_target.erase(no_target.find(",\"targetId\":null"), 16);
  std::string empty_target = line;
  empty_target.replace(empty_target.find("null"), 4, "\"\"");
  std::string extra = line;
  extra.insert(1, "\"x\":1,");
  std::string repeated = line;
  // The value equals the one already in the line, so the row shows that repetition alone is
  // refused, even without a contradiction.
  repeated.insert(1, "\"actor\":\"desktop\",");

  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"stored form", line + "\n", ""},
      {"members reordered, spaces between tokens", reordered + "\n", ""},
      {"targetId missing reads as none", no_target + "\n", ""},
      {"lower-case entryHash", lower_hash + "\n", "审计完整性链哈希校验失败"},
      {"empty targetId", empty_target + "\n", "审计记录字段无效"},
      {"unknown member", extra + "\n", "当前审计日志 包含损坏或未知字段"},
      {"repeated member", repeated + "\n", "当前审计日志 包含损坏或未知字段"},
      {"empty line", line + "\n\n", "当前审计日志 包含空行或超长记录"},
      {"line of 2,049 bytes", std::string(2049, ' ') + "\n", "当前审计日志 包含空行或超长记录"},
      {"line of 2,048 bytes is read (and then judged)", std::string(2048, ' ') + "\n",
       "当前审计日志 包含损坏或未知字段"},
      {"invalid UTF-8", "\xff\n", "当前审计日志 不是有效 UTF-8"},
      {"legacy line in a chain file", legacy_lines({fixed_event(1)}), "legacy"},
      {"chain file mixing both kinds", line + "\n" + legacy_lines({fixed_event(2)}),
       "当前审计日志 包含损坏或未知字段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto classified = classify_audit_file(c.text, kLabelCurrentLog);
    if (c.error.empty()) {
      ASSERT_TRUE(classified) << classified.error();
      ASSERT_EQ(classified->kind, AuditFileKind::Versioned);
      // The whole event is compared, so the row without targetId must yield the same empty target
      // as the row that stores null.
      EXPECT_EQ(classified->records.front().event, r.event);
    } else if (c.error == "legacy") {
      ASSERT_TRUE(classified) << classified.error();
      EXPECT_EQ(classified->kind, AuditFileKind::Legacy);
    } else {
      ASSERT_FALSE(classified);
      EXPECT_EQ(classified.error(), c.error);
    }
  }
  // A chain record in the archive is an unknown member there.
  fs::create_directories(dir());
  write_file(archive(), line + "\n");
  auto legacy = read_legacy_audit_archive(dir());
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "旧版审计归档 包含损坏或未知字段");
}

// Runs the public calls in the order of a real start: initialise, append, then read health and
// pages. The files are in the workspace the calls resolve themselves.
TEST_F(AuditLog, AppendThroughTheWorkspaceAndInitialise) {
  auto first = initialize_audit_log();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = initialize_audit_log();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  ASSERT_TRUE(append_audit_event("desktop", "launch-profile", "p-1", false, "连接 10.0.0.1 失败 password=hunter2"));
  // The empty actor is refused. That nothing was stored for it shows in the count of two records
  // below.
  EXPECT_FALSE(append_audit_event("", "launch-profile", std::nullopt, true, "x"));
  auto root = cloud_account::resolve_workspace_dir();
  ASSERT_TRUE(root);
  auto tails = load_audit_chain_tails(*root);
  ASSERT_TRUE(tails);
  ASSERT_EQ(tails->current.size(), 2u);
  const auto& start = tails->current[0];
  EXPECT_EQ(start.sequence, 1u);
  EXPECT_EQ(start.previous_hash, kZeroHash);
  EXPECT_EQ(start.event.actor, "startup");
  EXPECT_EQ(start.event.action, "initialize-audit-chain");
  EXPECT_EQ(start.event.message, "版本化审计完整性链已初始化");
  // The whole message is replaced, not just the password, so the address in it is gone as well.
  EXPECT_EQ(tails->current[1].event.message, kSensitiveMessageText);
  EXPECT_EQ(tails->current[1].event.target_id, "p-1");
  EXPECT_TRUE(is_uuid_v4_text(tails->current[1].event.id));
  EXPECT_TRUE(is_written_rfc3339(tails->current[1].event.timestamp));

  auto health = get_audit_health();
  EXPECT_EQ(health.integrity, "verified");
  EXPECT_EQ(health.last_sequence, 2u);
  // A hand-edited record: health hides the cause, the listing names it.
  std::string text = read_file(*root / "operations.jsonl");
  // The appended event was stored with success false, so the first match lies in the start record.
  text.replace(text.find("\"success\":true"), 14, "\"success\":false");
  write_file(*root / "operations.jsonl", text);
  health = get_audit_health();
  EXPECT_EQ(health.integrity, "damaged");
  EXPECT_EQ(health.detail, std::string(kDamagedDetail));
  // No partial count is given for a damaged log, even though its second record was left alone.
  EXPECT_EQ(health.current_records, 0u);
  auto page = list_audit_events(std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "审计完整性链哈希校验失败");
}

// The values alone are too long for one line: 128 bytes of actor, 320 of action, 512 of target and
// 900 of escaped message, plus 189 for the two hashes, the id and the timestamp, make 2,049 before
// any member name is added. Only the message may shrink.
TEST_F(AuditLog, AnEventOverTheLineLimitLosesMessageCharactersNotTheEvent) {
  fs::create_directories(dir());
  // 300 characters: quotes (escaped to two bytes) and four-byte characters.
  std::string message;
  for (int i = 0; i < 150; ++i) message += "\"𝕏";
  AuditEvent e = fixed_event(1, message);
  e.actor = std::string();
  for (int i = 0; i < 32; ++i) e.actor += "𝔸";
  e.action = std::string();
  for (int i = 0; i < 80; ++i) e.action += "𝔸";
  e.target_id = std::string();
  for (int i = 0; i < 128; ++i) *e.target_id += "𝔹";
  ASSERT_TRUE(write_audit_record(dir(), e));
  auto tails = load_audit_chain_tails(dir());
  ASSERT_TRUE(tails) << tails.error();
  const auto& stored = tails->current.front();
  EXPECT_LT(audit_record_line(stored).size(), kMaxLineBytes);
  EXPECT_LT(stored.event.message.size(), message.size());
  EXPECT_TRUE(message.starts_with(stored.event.message)) << "cut at a character boundary from the end";
  // Each character of this message takes two or four bytes in the line, so an unused rest of four
  // bytes or more is taken as a sign of cutting too far.
  EXPECT_GT(audit_record_line(stored).size(), kMaxLineBytes - 4) << "no more is cut than needed";
}

// The history is 40 archived events with ids from 1000, then events 1 to 10 in the rotated file
// and 11 to 30 in the current one, 70 in all.
TEST_F(AuditLog, PagesJoinArchiveRotatedAndCurrent) {
  auto ws = cloud_account::resolve_workspace_dir();
  ASSERT_TRUE(ws) << ws.error();
  std::string archive_text;
  for (int i = 0; i < 40; ++i) archive_text += legacy_audit_line(fixed_event(1000 + i)) + "\n";
  write_file(*ws / "operations.legacy.jsonl", archive_text);
  Chain c;
  c.add_n(10);
  write_file(*ws / "operations.jsonl.1", c.text);
  c.text.clear();
  write_file(*ws / "operations.jsonl", c.add_n(20).text);

  auto page = read_audit_page(*ws, 50);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 50u);
  // A page of 50 drops the oldest 20, all from the archive. It therefore starts at 1020, reaches
  // the first chained event at index 20 and ends with event 30.
  EXPECT_EQ((*page)[0], fixed_event(1020));
  EXPECT_EQ((*page)[20].id, fixed_event(1).id);
  EXPECT_EQ(page->back().id, fixed_event(30).id);

  // The command reads its optional limit and clamps it; total counts what the page holds.
  command::AppContext app;
  // An absent and a null limit both mean 50. With 1000 the limit is reported as 200 while total
  // stays at the 70 events that exist.
  const struct {
    Json args;
    int limit;
    int total;
  } cases[] = {{Json::object(), 50, 50}, {Json{{"limit", nullptr}}, 50, 50}, {Json{{"limit", 0}}, 1, 1},
               {Json{{"limit", 1000}}, 200, 70}};
  for (const auto& c : cases) {
    auto reply = cmd_list_audit_events(command::Args("list_audit_events", c.args), app);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["formatVersion"], 1);
    EXPECT_EQ((*reply)["limit"], c.limit);
    EXPECT_EQ((*reply)["total"], c.total);
    EXPECT_EQ((*reply)["events"].size(), static_cast<std::size_t>(c.total));
  }
  // A negative limit is an error and is not raised to 1 as zero is.
  EXPECT_FALSE(cmd_list_audit_events(command::Args("list_audit_events", Json{{"limit", -1}}), app));
  auto health = cmd_get_audit_health(command::Args("get_audit_health", Json::object()), app);
  ASSERT_TRUE(health);
  // Comparing the dumped text also fixes the order of the members and shows that an absent detail
  // is written as null.
  EXPECT_EQ(health->dump(),
            R"({"integrity":"verified","currentRecords":20,"rotatedRecords":10,"legacyRecords":40,"lastSequence":30,"detail":null})");
}

TEST_F(AuditLog, AChainChangedBehindTheWritersCacheIsVerifiedAgain) {
  // The writer trusts only bytes it verified or wrote itself; every other state of a file is verified in
  // full, so a change behind its back is refused or, when it is a valid chain, continued.
  struct Case {
    const char* name;
    // Changes the files after two appends through the cache; returns the sequence the next record must get,
    // or 0 when the append must fail with `error`.
    std::function<std::uint64_t(const AuditLog&, const std::string& before)> change;
    std::string error;
  };
  // Goes to the line with the given index, counted from 0, and switches the first digit of the
  // id's last group between 0 and 1. The id stays a valid UUID and the file keeps its size, so
  // neither parsing nor a size check can notice the change.
  auto flip_id_digit = [](std::string text, std::size_t line) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    std::size_t digit = text.find("8000-", at) + 5;
    text[digit] = text[digit] == '0' ? '1' : '0';
    return text;
  };
  const Case cases[] = {
      {"current: same size, one byte changed",
       [&](const AuditLog& t, const std::string& before) {
         // Index 1 is record 5, in the middle of the current file's records 4 to 7, so looking at
         // the newest record alone would miss it.
         write_file(t.current(), flip_id_digit(before, 1));
         return 0;
       },
       "审计完整性链哈希校验失败"},
      {"rotated: same size, one byte changed",
       [&](const AuditLog& t, const std::string&) {
         write_file(t.rotated(), flip_id_digit(read_file(t.rotated()), 2));
         return 0;
       },
       "审计完整性链哈希校验失败"},
      {"current: a line appended that does not chain",
       [](const AuditLog& t, const std::string& before) {
         // The search starts before the final newline and so finds the start of the last line.
         // Repeating record 7 gives a line with a correct hash of its own but a sequence that does
         // not follow.
         std::string last = before.substr(before.rfind('\n', before.size() - 2) + 1);
         write_file(t.current(), before + last);
         return 0;
       },
       "当前审计日志 序号或前序哈希不连续"},
      {"current: another writer appended a chained record",
       [](const AuditLog& t, const std::string&) {
         // This writer stores record 8, so the cached writer has to notice the longer file and
         // continue with 9.
         EXPECT_TRUE(write_audit_record(t.dir(), fixed_event(77)));  // no cache: a writer of its own
         return 9;
       },
       ""},
      {"current: replaced by an earlier state of itself",
       [](const AuditLog& t, const std::string& before) {
         // Only record 4 is left. It still joins the rotated file, so the chain is valid and the
         // next record is 5.
         write_file(t.current(), before.substr(0, before.find('\n') + 1));
         return 5;
       },
       ""},
      {"rotated: replaced by another valid chain of the same size",
       [](const AuditLog& t, const std::string&) {
         Chain other;
         // The message has as many bytes as the default one, so sizes agree, and the sequence
         // again ends at 3. The last hash differs, however, so record 4 in the current file no
         // longer links to it.
         other.add("环境已停止").add("环境已停止").add("环境已停止");
         EXPECT_EQ(other.text.size(), read_file(t.rotated()).size());
         write_file(t.rotated(), other.text);
         return 0;
       },
       "当前与轮换审计完整性链无法衔接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    Chain chain;
    write_file(rotated(), chain.add_n(3).text);
    chain.text.clear();
    write_file(current(), chain.add_n(2).text);
    // A new cache for each row keeps what was learnt about one set of files from being applied to
    // the next.
    VerifiedChainCache cache;
    // The first append verifies in full, the second is answered from what the first wrote.
    ASSERT_TRUE(write_audit_record(dir(), fixed_event(50), &cache));
    ASSERT_TRUE(write_audit_record(dir(), fixed_event(51), &cache));
    const std::string before = read_file(current());
    std::uint64_t expected = c.change(*this, before);
    // Taken after the change, so a refused append must keep the altered files as they are, neither
    // repaired nor rewritten.
    auto files = snapshot(dir());
    auto appended = write_audit_record(dir(), fixed_event(52), &cache);
    // Zero can mean failure because the first sequence number of a chain is 1.
    if (expected == 0) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), c.error);
      EXPECT_EQ(snapshot(dir()), files);
      continue;
    }
    ASSERT_TRUE(appended) << appended.error();
    auto tails = load_audit_chain_tails(dir());
    ASSERT_TRUE(tails) << tails.error();
    EXPECT_EQ(tails->current.back().sequence, expected);
    EXPECT_EQ(tails->current.back().event.id, fixed_event(52).id);
  }
}

// append_audit_event is given no cache by its caller, so this checks the one kept for the process.
// If it survived the failed append, it could answer for files in a state it no longer describes.
TEST_F(AuditLog, TheProcessWritersCacheIsDroppedWhenAnAppendFails) {
  ASSERT_TRUE(initialize_audit_log());
  ASSERT_TRUE(append_audit_event("desktop", "launch-profile", "p-1", true, "一"));
  auto root = *cloud_account::resolve_workspace_dir();
  const fs::path log = root / std::string(kCurrentLogName);
  const std::string good = read_file(log);
  // A change behind the cache is refused; put back, the same bytes the cache knew are verified again and
  // continued.
  std::string tampered = good;
  // Searching with the quotes finds the whole message value; the offset of 1 keeps the opening
  // quote and only the three bytes of the character are replaced.
  tampered.replace(tampered.find("\"一\"") + 1, std::string("一").size(), "x");
  write_file(log, tampered);
  EXPECT_FALSE(append_audit_event("desktop", "launch-profile", "p-1", true, "二"));
  write_file(log, good);
  ASSERT_TRUE(append_audit_event("desktop", "launch-profile", "p-1", true, "三"));
  auto tails = load_audit_chain_tails(root);
  ASSERT_TRUE(tails) << tails.error();
  // The start record, the first message and the third: the refused second one left no record and
  // no gap in the sequence.
  ASSERT_EQ(tails->current.size(), 3u);
  EXPECT_EQ(tails->current.back().event.message, "三");
}
