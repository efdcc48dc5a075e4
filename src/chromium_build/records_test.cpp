/*
 * Runs the record codecs, the record files on disk, the stage locks and the root helpers against
 * real files, and compares each failure with its exact message. The codec tests need no disk: they
 * start from sample_intent and sample_receipt, or from raw JSON built by intent_with, and change
 * one thing at a time. The fixtures work below root(), the folder of IsolatedTest. Two global
 * hooks, g_after_record_read and g_after_record_commit, let a test change the disk in the middle
 * of a read or a write, and their fixtures reset them in TearDown.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/digest.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "base/text.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// The baseline record of the codec and writer tests. format_version and private_inputs_omitted
// keep their defaults of 1 and true. The args digest holds letters as well as digits, which the
// Equality test needs when it lowers their case.
ChromiumGnGenerationIntent sample_intent() {
  ChromiumGnGenerationIntent r;
  r.policy_revision = "chromium-gn-generation-v1-2026-08-28";
  r.expected_revision = std::string(40, 'a');
  r.args_sha256 = "D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15";
  r.gn_executable_sha256 = std::string(64, 'B');
  r.timeout_seconds = 600;
  r.command = {"gn", "gen", "out/Dovevid"};
  return r;
}

// Copies what the two record types share from sample_intent, so the receipt differs only by its
// own three members. The exit code of -1 puts the text "-1," into the JSON at one place, which
// StrictDecoding later searches for and replaces.
ChromiumGnGenerationReceipt sample_receipt() {
  ChromiumGnGenerationReceipt r;
  auto i = sample_intent();
  r.policy_revision = i.policy_revision;
  r.expected_revision = i.expected_revision;
  r.args_sha256 = i.args_sha256;
  r.gn_executable_sha256 = i.gn_executable_sha256;
  r.timeout_seconds = i.timeout_seconds;
  r.command = i.command;
  r.exit_code = -1;
  r.build_ninja_sha256 = std::string(64, 'C');
  r.toolchain_ninja_sha256 = std::string(64, 'D');
  return r;
}

// An intent in the written layout with one member replaced by `member` (or left out when it is empty).
std::string intent_with(std::string_view key, std::string_view value) {
  // The values are raw JSON, so strings bring their own quotes and a test can put a value of the
  // wrong type in a member's place.
  const std::pair<std::string_view, std::string> members[] = {
      {"formatVersion", "1"},
      {"policyRevision", "\"p\""},
      {"expectedRevision", "\"r\""},
      {"argsSha256", "\"a\""},
      {"gnExecutableSha256", "\"g\""},
      {"timeoutSeconds", "600"},
      {"command", "[\"gn\"]"},
      {"privateInputsOmitted", "true"}};
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    // A key that matches no member changes nothing, which is why intent_with("", "") gives the
    // whole valid object.
    std::string text = k == key ? std::string(value) : v;
    // The skip comes before the separator is chosen, and `first` is cleared only once a member is
    // written, so leaving out the first member would not leave a leading comma.
    if (text.empty()) continue;
    out += (first ? "\"" : ",\"") + std::string(k) + "\":" + text;
    first = false;
  }
  return out + "}";
}

TEST(Records, WrittenLayout) {
  auto text = serialize_record(sample_intent());
  ASSERT_TRUE(text);
  // Comparing the whole text pins member order, indentation and spacing at once. There is no line
  // feed after the brace: the record writer adds it when it makes the file.
  EXPECT_EQ(*text,
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"policyRevision\": \"chromium-gn-generation-v1-2026-08-28\",\n"
            "  \"expectedRevision\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"argsSha256\": \"D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15\",\n"
            "  \"gnExecutableSha256\": \"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\",\n"
            "  \"timeoutSeconds\": 600,\n"
            "  \"command\": [\n"
            "    \"gn\",\n"
            "    \"gen\",\n"
            "    \"out/Dovevid\"\n"
            "  ],\n"
            "  \"privateInputsOmitted\": true\n"
            "}");
  auto receipt = serialize_record(sample_receipt());
  ASSERT_TRUE(receipt);
  EXPECT_NE(receipt->find("\"exitCode\": -1,"), std::string::npos);
  // An empty list stays on the key's line as [], while a filled one takes a line for each item.
  auto empty = sample_intent();
  empty.command.clear();
  EXPECT_NE(serialize_record(empty)->find("\"command\": [],"), std::string::npos);
  auto bad = sample_intent();
  // The byte 0xFF occurs in no UTF-8 text, so serialization has to fail instead of writing a
  // damaged string.
  bad.policy_revision = "\xff";
  EXPECT_EQ(serialize_record(bad).error(), "Chromium GN 记录序列化失败");
}

TEST(Records, StrictDecoding) {
  EXPECT_TRUE(parse_gn_generation_intent(intent_with("", "")));
  // White space after the object is allowed, and the stored form relies on it, because each file
  // ends in a line feed.
  EXPECT_TRUE(parse_gn_generation_intent(*serialize_record(sample_intent()) + "\n \t\r\n"));
  EXPECT_TRUE(parse_gn_generation_intent(intent_with("command", "[]")));
  // This is the largest 64-bit unsigned value; the list of refusals below has the number one above
  // it.
  EXPECT_TRUE(parse_gn_generation_intent(intent_with("timeoutSeconds", "18446744073709551615")));
  // Another member order, and a key written with an escape.
  EXPECT_TRUE(parse_gn_generation_intent(
      R"({"privateInputsOmitted":true,"command":[],"timeoutSeconds":1,"gnExecutableSha256":"g","argsSha256":"a",)"
      R"("expectedRevision":"r","policyRevision":"p","\u0066ormatVersion":1})"));
  // Each pair spoils one member of a valid object. 1.0 and 1e0 equal 1 but carry a fraction or an
  // exponent, 256 is one more than a byte holds, and -1 is refused for both unsigned widths. The
  // pair with an empty value leaves privateInputsOmitted out, so the struct's default of true must
  // not fill in for an absent key.
  for (auto [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"formatVersion", "1.0"}, {"formatVersion", "\"1\""}, {"formatVersion", "256"}, {"formatVersion", "-1"},
           {"formatVersion", "1e0"}, {"timeoutSeconds", "-1"}, {"timeoutSeconds", "18446744073709551616"},
           {"command", "\"gn\""}, {"command", "[1]"}, {"privateInputsOmitted", ""}, {"privateInputsOmitted", "null"},
           {"privateInputsOmitted", "\"true\""}, {"policyRevision", "null"}}) {
    EXPECT_EQ(parse_gn_generation_intent(intent_with(key, value)).error(), "Chromium GN 记录 JSON 无效") << key << value;
  }
  // Faults of the document as a whole: content after the object, an array, no content, and a byte
  // order mark in front. The substr calls cut off the closing brace so that one more member can be
  // added: an unknown key, a repeated key, and a known key in the wrong case.
  for (std::string text : {intent_with("", "") + "{}", intent_with("", "") + "x", std::string("[]"), std::string(""),
                           "\xEF\xBB\xBF" + intent_with("", ""),
                           intent_with("", "").substr(0, intent_with("", "").size() - 1) + ",\"exitCode\":0}",
                           intent_with("", "").substr(0, intent_with("", "").size() - 1) + ",\"timeoutSeconds\":600}",
                           intent_with("", "").substr(0, intent_with("", "").size() - 1) + ",\"FormatVersion\":1}"}) {
    EXPECT_EQ(parse_gn_generation_intent(text).error(), "Chromium GN 记录 JSON 无效") << text;
  }
  // A receipt is never taken for an intent, nor the other way round.
  EXPECT_FALSE(parse_gn_generation_intent(*serialize_record(sample_receipt())));
  // The receipt has exitCode and two ninja digests on top of the intent's keys. One direction
  // therefore meets unknown keys, and the other lacks required ones.
  EXPECT_FALSE(parse_gn_generation_receipt(*serialize_record(sample_intent())));
  auto receipt = *serialize_record(sample_receipt());
  // Replaces the two characters of -1 and keeps the comma after them, so the rest of the receipt
  // stays valid and only the number is judged.
  auto code = [&](std::string v) {
    std::string t = receipt;
    t.replace(t.find("-1,"), 2, v);
    return parse_gn_generation_receipt(t);
  };
  // The lowest 32-bit value must survive the round trip, and the next check goes one above the
  // highest, 2147483647.
  EXPECT_EQ(code("-2147483648")->exit_code, INT32_MIN);
  EXPECT_FALSE(code("2147483648"));
  // With no keys to list, the message simply ends after "expected one of ".
  EXPECT_EQ(match_record_key(std::span<const RecordField>(), "x").error(), "unknown field `x`, expected one of ");
}

TEST(Records, Equality) {
  auto a = sample_intent(), b = sample_intent();
  EXPECT_TRUE(gn_generation_intent_eq(a, b));
  // Digests are compared as text, so the same hex digits in lower case make a different record.
  b.args_sha256 = ascii_lower(b.args_sha256);
  EXPECT_FALSE(gn_generation_intent_eq(a, b));
  b = a;
  // The same three words in another order are another command.
  b.command = {"gn", "out/Dovevid", "gen"};
  EXPECT_FALSE(gn_generation_intent_eq(a, b));
  auto r = sample_receipt(), s = sample_receipt();
  EXPECT_FALSE(gn_generation_receipt_ne(r, s));
  // One empty argument at the end lengthens the command, and that alone makes the receipts differ.
  s.command.push_back("");
  EXPECT_TRUE(gn_generation_receipt_ne(r, s));
  s = r;
  s.exit_code = 0;
  EXPECT_TRUE(gn_generation_receipt_ne(r, s));
  // Two default records are equal, so the single changed count below is what the comparison has to
  // notice.
  ChromiumGnGeneratedTreeReceipt t, u;
  EXPECT_TRUE(gn_generated_tree_receipt_eq(t, u));
  u.output_tree_bytes = 1;
  EXPECT_FALSE(gn_generated_tree_receipt_eq(t, u));
}

// ---- The reader

class RecordReader : public IsolatedTest {
 protected:
  // The hooks capture locals of the test by reference. Left set, they would run in a later test
  // after those locals are gone.
  void TearDown() override { g_after_record_read = nullptr; }
};

TEST_F(RecordReader, BoundsKindsAndChanges) {
  fs::path f = root() / "r.json";
  // Spaces are not a JSON record, yet the read succeeds: read_gn_record_bytes judges the file and
  // leaves the content to the parsers. 4096 bytes is the last accepted size.
  write_file(f, std::string(4096, ' '));
  EXPECT_EQ(read_gn_record_bytes(f)->size(), 4096u);
  for (auto [bytes, message] : std::initializer_list<std::pair<std::string, std::string_view>>{
           {std::string(4097, ' '), "Chromium GN 记录类型或大小无效"}, {"", "Chromium GN 记录类型或大小无效"}}) {
    write_file(f, bytes);
    EXPECT_EQ(read_gn_record_bytes(f).error(), message);
  }
  // Sets up the paths refused by kind: a folder, a link as the last part, a link in the middle of
  // the path, and a FIFO. An ordinary blocking open of a FIFO for reading would wait for a writer
  // and hang the test.
  fs::create_directory(root() / "dir");
  write_file(root() / "dir/r.json", "{}");
  fs::create_symlink(root() / "dir", root() / "dir-link");
  fs::create_symlink(root() / "dir/r.json", root() / "file-link");
  ::mkfifo((root() / "fifo").c_str(), 0600);
  for (const fs::path& p : {root() / "missing", root() / "dir", root() / "file-link", root() / "dir-link/r.json",
                            root() / "fifo"})
    EXPECT_EQ(read_gn_record_bytes(p).error(), "Chromium GN 记录路径不安全") << p;
  write_file(f, *serialize_record(sample_intent()) + "\n");
  EXPECT_TRUE(read_gn_generation_intent(f));
  // The same file read as a receipt passes the path and size checks and fails only on its keys.
  EXPECT_EQ(read_gn_generation_receipt(f).error(), "Chromium GN 记录 JSON 无效");
  // The added space keeps the JSON valid and the size within the limit, so only the check for
  // changes during the read can produce this failure.
  g_after_record_read = [&] { std::ofstream(f, std::ios::app) << " "; };
  EXPECT_EQ(read_gn_generation_intent(f).error(), "Chromium GN 记录读取期间发生变化");
  // The replacement holds the same bytes under the same name. Comparing content would miss it, so
  // the reader has to notice that it is another file.
  g_after_record_read = [&] {
    write_file(root() / "other", read_file(f));
    fs::rename(root() / "other", f);
  };
  EXPECT_EQ(read_gn_generation_intent(f).error(), "Chromium GN 记录读取期间发生变化");
}

// ---- The writer

class RecordWriter : public IsolatedTest {
 protected:
  void TearDown() override { g_after_record_commit = nullptr; }
  fs::path dir() const { return root(); }
  fs::path target() const { return root() / std::string(kGnGenerationIntentName); }
  fs::path staging() const { return root() / std::string(kGnGenerationIntentStaging); }
};

TEST_F(RecordWriter, WritesOnceAndNeverReplaces) {
  ASSERT_TRUE(write_gn_generation_intent(dir(), sample_intent()));
  EXPECT_EQ(read_file(target()), *serialize_record(sample_intent()) + "\n");
  // symlink_status does not follow links, so a dangling link left under the staging name would
  // count as existing too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
  auto other = sample_intent();
  // The second record differs from the first, so an overwrite would show when the target is read
  // back below.
  other.timeout_seconds = 3600;
  EXPECT_EQ(write_gn_generation_intent(dir(), other).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  EXPECT_TRUE(gn_generation_intent_eq(*read_gn_generation_intent(target()), sample_intent()));
  fs::remove(target());
  fs::create_directory(target());
  EXPECT_EQ(write_gn_generation_intent(dir(), other).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  fs::remove(target());
  write_file(root() / "elsewhere", "x");
  fs::create_symlink(root() / "elsewhere", target());
  EXPECT_EQ(write_gn_generation_intent(dir(), other).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  // The file behind the link is untouched: the writer did not write through it.
  EXPECT_EQ(read_file(root() / "elsewhere"), "x");
  // A dangling link passes the existence test, and the no-replace commit still refuses it.
  fs::remove(target());
  fs::create_symlink(root() / "nowhere", target());
  EXPECT_EQ(write_gn_generation_intent(dir(), other).error(), "Chromium GN 记录无覆盖提交失败");
  // The refused commit leaves its staging file in place, which gives the next write a leftover to
  // deal with.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging())));
  fs::remove(target());
  ASSERT_TRUE(write_gn_generation_intent(dir(), other));  // the leftover staging file was cleared
  EXPECT_EQ(read_gn_generation_intent(target())->timeout_seconds, 3600u);
}

TEST_F(RecordWriter, LeftoverStaging) {
  write_file(staging(), std::string(4096, 'x'));
  // The result tells whether something was removed: true for the leftover of exactly 4096 bytes,
  // then false because nothing is there any more.
  EXPECT_EQ(*clear_stale_record_staging(dir(), kGnGenerationIntentStaging), true);
  EXPECT_EQ(*clear_stale_record_staging(dir(), kGnGenerationIntentStaging), false);
  write_file(root() / "real", "x");
  // Three leftovers that are not removed: a file one byte over the limit, a folder, and a link to
  // an existing file. Each stops the write, stays where it was, and leaves the target absent.
  for (int kind = 0; kind < 3; ++kind) {
    fs::remove_all(staging());
    if (kind == 0) write_file(staging(), std::string(4097, 'x'));
    if (kind == 1) fs::create_directory(staging());
    if (kind == 2) fs::create_symlink(root() / "real", staging());
    EXPECT_EQ(write_gn_generation_intent(dir(), sample_intent()).error(), "Chromium GN 记录暂存现场不安全，已原样保留")
        << kind;
    EXPECT_TRUE(fs::exists(fs::symlink_status(staging()))) << kind;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target()))) << kind;
  }
  fs::remove_all(staging());
  // A dangling link gets past the check for leftovers and is stopped when the staging file is
  // created, hence the other message.
  fs::create_symlink(root() / "nowhere", staging());
  EXPECT_EQ(write_gn_generation_intent(dir(), sample_intent()).error(), "Chromium GN 记录暂存创建失败");
}

TEST_F(RecordWriter, SizeLimit) {
  // Lengthens the policy text until the JSON has json_bytes bytes; each p adds exactly one, as it
  // needs no escape. The argument must not be below the sample's own size, because the subtraction
  // is unsigned.
  auto sized = [](std::size_t json_bytes) {
    auto r = sample_intent();
    std::size_t base = serialize_record(r)->size();
    r.policy_revision += std::string(json_bytes - base, 'p');
    return r;
  };
  // The limit counts the closing line feed: 4095 bytes of JSON make a file of 4096, while 4096
  // bytes of JSON would make 4097 and are refused with no staging file left behind.
  ASSERT_TRUE(write_gn_generation_intent(dir(), sized(4095)));
  EXPECT_EQ(fs::file_size(target()), 4096u);
  fs::remove(target());
  EXPECT_EQ(write_gn_generation_intent(dir(), sized(4096)).error(), "Chromium GN 记录序列化结果超限");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
}

TEST_F(RecordWriter, FailuresAfterTheCommit) {
  // The staging name cannot be removed: the record is committed, and the next write refuses to replace it.
  g_after_record_commit = [&] {
    // The hook runs after the target exists and before the staging name is removed. Putting a
    // folder under that name makes the removal fail.
    fs::rename(staging(), root() / "moved");
    fs::create_directory(staging());
  };
  EXPECT_EQ(write_gn_generation_intent(dir(), sample_intent()).error(), "Chromium GN 记录暂存清理失败");
  g_after_record_commit = nullptr;
  EXPECT_TRUE(read_gn_generation_intent(target()));
  EXPECT_EQ(write_gn_generation_intent(dir(), sample_intent()).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  // The target from the first half would make the next write refuse at once, so the second half
  // starts in an empty folder.
  fs::remove_all(root());
  fs::create_directories(root());
  // The committed record is replaced behind the writer's back: the re-read notices.
  g_after_record_commit = [&] {
    auto other = sample_intent();
    other.timeout_seconds = 61;
    write_file(root() / "swap", *serialize_record(other) + "\n");
    fs::rename(root() / "swap", target());
  };
  EXPECT_EQ(write_gn_generation_intent(dir(), sample_intent()).error(), "Chromium GN 记录提交后复核不一致");
  // The writer reports the mismatch and leaves the file that replaced its record where it is.
  EXPECT_TRUE(fs::exists(target()));
}

TEST_F(RecordWriter, SemanticReadBack) {
  // The codec's function judges the text read back from the staging file. A result of false means
  // it is not the record that was meant, so nothing is committed and the staging file remains.
  RecordCodec differs{[](std::string_view) -> Result<bool> { return false; }};
  EXPECT_EQ(write_gn_record_text(dir(), "t.json", "t.partial", std::string("{}"), differs).error(),
            "Chromium GN 记录暂存语义回读不一致");
  EXPECT_TRUE(fs::exists(root() / "t.partial"));
  EXPECT_FALSE(fs::exists(root() / "t.json"));
  // The staging file from the first call is still there and has to be cleared on the way. The
  // codec's own message "x" is replaced by the writer's.
  RecordCodec unreadable{[](std::string_view) -> Result<bool> { return fail("x"); }};
  EXPECT_EQ(write_gn_record_text(dir(), "t.json", "t.partial", std::string("{}"), unreadable).error(),
            "Chromium GN 记录暂存回读失败");
}

// ---- Stage locks

class StageLocks : public IsolatedTest {};

TEST_F(StageLocks, AcquireHoldAndProbe) {
  fs::path lock = root() / ".dovevid-autoninja-backup.lock";
  {
    // The lock lasts as long as `held`, and the inner block ends it before the checks below. The
    // second attempt comes from this same process and still fails, so the exclusion also works
    // between two holders in one process.
    auto held = acquire_backup_lock(root());
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_EQ(acquire_backup_lock(root()).error(), "Chromium autoninja 备份已被另一个进程占用");
    EXPECT_EQ(probe_backup_lock_idle(root()).error(), "Chromium autoninja 外部备份审计被活动写者占用");
  }
  // Up to 64 bytes of content are accepted in a lock file and kept as they are; 65 bytes fail for
  // the writer and the probe alike. Each lock here is a temporary released at the end of its
  // statement, or the probe would find the acquire's lock still held.
  write_file(lock, std::string(64, 'x'));
  EXPECT_TRUE(acquire_backup_lock(root()));
  EXPECT_TRUE(probe_backup_lock_idle(root()));
  EXPECT_EQ(read_file(lock), std::string(64, 'x'));
  write_file(lock, std::string(65, 'x'));
  EXPECT_EQ(acquire_backup_lock(root()).error(), "Chromium autoninja 备份执行锁身份复核失败");
  EXPECT_EQ(probe_backup_lock_idle(root()).error(), "Chromium autoninja 外部备份审计执行锁身份复核失败");
}

TEST_F(StageLocks, HeldByAnotherProcess) {
  fs::path out = root() / "out";
  fs::create_directory(out);
  const std::string lock = (out / ".dovevid-autoninja.lock").native();
  write_file(lock, "");
  // flock(1) in a process group of its own, which the test ends by its id.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  // With -o, flock does not pass its lock descriptor on to the command, so the lock lives in the
  // flock process itself and not in the shell it starts.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], 1);
    ::execlp("flock", "flock", "-o", "-x", lock.c_str(), "sh", "-c", "echo held; exec sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipe_fds[1]);
  char line[8] = {};
  // Waits for the five bytes of "held" and its line feed, which are printed only once the lock is
  // taken. If flock cannot be run, the child exits, the pipe closes and the read returns 0, so the
  // test fails instead of hanging.
  ASSERT_GT(::read(pipe_fds[0], line, 5), 0);
  EXPECT_EQ(probe_autoninja_lock_idle(out).error(), "Chromium autoninja 归档审计被活动构建或归档占用");
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  // The killed process has been waited for, so its lock is gone although the lock file remains.
  EXPECT_TRUE(probe_autoninja_lock_idle(out));
}

TEST_F(StageLocks, WhatStandsUnderTheName) {
  fs::path out = root() / "out";
  fs::create_directory(out);
  fs::path lock = out / ".dovevid-autoninja.lock";
  // The probe needs a lock file that already exists and does not create one.
  EXPECT_EQ(probe_autoninja_lock_idle(out).error(), "Chromium autoninja 归档审计要求现有的普通执行锁");
  EXPECT_FALSE(fs::exists(lock));
  write_file(root() / "real", "");
  fs::path gn = root() / "gn";
  fs::create_directory(gn);
  fs::path gn_lock = gn / ".dovevid-gn-args.lock";
  for (int kind = 0; kind < 3; ++kind) {
    fs::remove_all(lock);
    fs::remove_all(gn_lock);
    for (const fs::path& p : {lock, gn_lock}) {
      if (kind == 0) fs::create_directory(p);
      if (kind == 1) fs::create_symlink(root() / "real", p);
      if (kind == 2) fs::create_symlink(root() / "nowhere", p);
    }
    EXPECT_EQ(probe_autoninja_lock_idle(out).error(), "Chromium autoninja 归档审计要求现有的普通执行锁") << kind;
    // The first two kinds, a folder and a link to a file, fail on the path. The dangling link is
    // reported as an identity fault instead.
    EXPECT_EQ(acquire_gn_args_lock(gn).error(),
              kind == 2 ? "Chromium GN 参数写者锁身份不安全" : "Chromium GN 参数写者锁路径不安全")
        << kind;
    EXPECT_TRUE(fs::exists(fs::symlink_status(gn_lock))) << kind;
  }
  EXPECT_EQ(acquire_gn_args_lock(root() / "missing").error(), "Chromium GN 参数写入已有另一个进程占用");
  fs::create_symlink(out, root() / "out-link");
  EXPECT_EQ(acquire_transfer_lock(root() / "out-link").error(), "Chromium autoninja 转移目标根目录不安全");
  // This path ends at root() itself, an ordinary folder, and is refused because it goes through a
  // link on the way.
  EXPECT_EQ(acquire_transfer_lock(root() / "out-link" / "..").error(), "Chromium autoninja 转移目标根目录不安全");
  EXPECT_EQ(probe_restore_lock_idle(root() / "out-link").error(), "Chromium autoninja 恢复审计根目录不安全");
  EXPECT_EQ(probe_transfer_lock_idle(out).error(), "Chromium autoninja 转移审计要求现有的普通执行锁");
}

// ---- Stage roots and confirmations

class StageRoots : public IsolatedTest {};

TEST_F(StageRoots, RootRule) {
  fs::create_directory(root() / "r");
  fs::create_symlink(root() / "r", root() / "link");
  const std::string r = (root() / "r").native();
  EXPECT_TRUE(is_plain_absolute_root(r));
  // Refused are white space at either end, including the non-ASCII U+0085, a relative path, an
  // overlong name, a link with or without a trailing dot, an absent folder, and a path under
  // /proc.
  for (std::string text : {r + " ", "\t" + r, r + "\u0085", std::string("relative"), "/" + std::string(512, 'a'),
                           (root() / "link").native(), (root() / "link/.").native(), (root() / "missing").native(),
                           std::string("/proc/self")})
    EXPECT_FALSE(is_plain_absolute_root(text)) << text;
}

TEST_F(StageRoots, ListingsAndDigests) {
  fs::path backup = root() / "b";
  fs::create_directory(backup);
  for (int i = 0; i < 512; ++i) write_file(backup / ("e" + std::to_string(i)), "");
  EXPECT_EQ(list_root_entries(ManagedRoot::Backup, backup)->size(), 512u);
  // 512 entries are the most a listing takes; this is the 513th.
  write_file(backup / "one-more", "");
  EXPECT_EQ(list_root_entries(ManagedRoot::Backup, backup).error(), "Chromium autoninja 外部备份根条目超限或冲突");
  fs::create_symlink(backup, root() / "b-link");
  EXPECT_EQ(list_root_entries(ManagedRoot::Transfer, root() / "b-link").error(), "Chromium autoninja 转移目标根目录不安全");
  fs::create_directory(root() / "bad");
  write_file(root() / "bad" / "\xff", "");
  EXPECT_EQ(list_root_entries(ManagedRoot::Restore, root() / "bad").error(), "Chromium autoninja 恢复目标根条目名称无效");

  const std::string empty = sha256_upper_hex("");
  EXPECT_EQ(root_listing_digest({}, nullptr, std::nullopt), empty);
  // Names go in by byte order, so B comes before a, and each one is followed by a line feed.
  EXPECT_EQ(root_listing_digest({"a", "B"}, nullptr, std::nullopt), sha256_upper_hex("B\na\n"));
  std::set<std::string> excluded{"a"};
  // The upper-case suffix is not one that is_32_lower_hex accepts, yet the entry is left out of
  // the digest, as is the name in the excluded set.
  const std::string failed_upper = ".dovevid-autoninja-backup-failed-" + std::string(32, 'A');
  EXPECT_EQ(root_listing_digest({"a", failed_upper}, &excluded, ".dovevid-autoninja-backup-failed-"), empty);
  EXPECT_FALSE(is_32_lower_hex(std::string(32, 'A')));
  EXPECT_TRUE(is_32_lower_hex(std::string(32, 'f')));
  EXPECT_FALSE(is_32_lower_hex(std::string(31, 'f')));
}

TEST_F(StageRoots, CapacityAndSource) {
  // The margin is 256 MiB for an empty payload and a tenth for a large one: 10 GiB asks for 11
  // GiB. Close to the top of the range the sum would wrap to a small number, so it is a failure
  // instead.
  EXPECT_EQ(*required_free_bytes_with_margin(0), 268435456u);
  const std::uint64_t ten_gib = 10ull << 30;
  EXPECT_EQ(*required_free_bytes_with_margin(ten_gib), ten_gib + ten_gib / 10);
  EXPECT_EQ(required_free_bytes_with_margin(UINT64_MAX - 100).error(), "所需磁盘空间计算溢出");
  fs::create_directories(root() / "w/src");
  EXPECT_EQ(check_archive_source_ready((root() / "w").native(), (root() / "w/src").native(), std::string(40, 'a')).error(),
            "Chromium autoninja 归档源码提交或 workspace\\src 关系未就绪");
  // The malformed revision is what gets reported here, although the folders are made-up paths as
  // well.
  EXPECT_EQ(check_archive_source_ready("/w", "/w/src", "A").error(),
            "Chromium 源码预期提交必须是 40 位小写十六进制 Git revision");
}

TEST_F(StageRoots, ConfirmationValues) {
  fs::create_directories(root() / "a/b");
  fs::create_symlink(root() / "a", root() / "a-link");
  auto id = bind_directory_identity(root() / "a", "m");
  ASSERT_TRUE(id);
  // The identity belongs to the folder and not to the spelling, so a trailing slash, a dot, a
  // detour through b and a link all give the same text.
  for (const fs::path& spelling : {root() / "a/", root() / "a/./", root() / "a/b/..", root() / "a-link"})
    EXPECT_EQ(bind_directory_identity(spelling, "m"), id) << spelling;
  EXPECT_EQ(bind_directory_identity(root() / "missing", "Chromium autoninja 恢复确认值无法绑定目录身份").error(),
            "Chromium autoninja 恢复确认值无法绑定目录身份");
  std::vector<std::string> lines{"RESTORE-AUTONINJA-BACKUP", std::string(40, 'a'), "0", *id};
  std::string value = confirmation_value(lines);
  // The value is the first line, the revision and the first 16 digits of a digest over all lines,
  // each ended by a line feed.
  EXPECT_EQ(value, "RESTORE-AUTONINJA-BACKUP:" + std::string(40, 'a') + ":" +
                       sha256_upper_hex("RESTORE-AUTONINJA-BACKUP\n" + std::string(40, 'a') + "\n0\n" + *id + "\n").substr(0, 16));
  lines[2] = "1";
  std::string changed = confirmation_value(lines);
  EXPECT_NE(changed, value);
  // The first 66 characters are the 24 of the action, the 40 of the revision and two colons.
  // Changing the third line therefore shows only in the 16 digits after them.
  EXPECT_EQ(changed.substr(0, 66), value.substr(0, 66));
}

}  // namespace
}  // namespace dovevid::chromium_build
