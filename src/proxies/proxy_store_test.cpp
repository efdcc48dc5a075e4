/*
 * Runs the proxy library's rules, its file reading and writing, and its start-up repair against
 * real files in a workspace folder, and compares exact bytes and messages. The validation cases
 * pass their own time, while the file tests lean on the fixture's clock, which starts at
 * 2025-03-01T08:00:00Z, so the dates written here only make sense against that instant. The file
 * tests put proxies.json and its last-good copy into a chosen state, call one function, then look
 * at both files again, since a refusal must leave them as they were. The repair tests also read
 * the marker and the audit events, which have to tell the same story as the files.
 */
#include "proxies/proxy_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {
using namespace dovevid::proxies::testing;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Shared by many different field faults, so a case expecting it can't tell which rule fired. Such
// a case should therefore break one rule and leave the rest of the list valid.
constexpr std::string_view kGeneral = "代理库包含无效、重复或越界记录";

// One edit to a valid list and the message it must lead to.
struct ValidationCase {
  // Becomes the last part of the test's name, so GoogleTest needs it non-empty, unique in the list
  // and made of ASCII letters, digits or underscores.
  std::string name;
  // Edits the list in place; a fresh list is built for every case, so edits don't carry over.
  std::function<void(std::vector<ProxyRecord>&)> change;
  std::string message;  // empty: valid
};

// The valid starting point of the cases: index 0 is online and has a quality window, index 1 was
// not checked yet. Cases about health or samples edit index 0, and most cases about plain fields
// edit index 1. The ids also show that "-" and "_" are allowed.
std::vector<ProxyRecord> two_records() {
  return {online_record("p-1", "a.example"), unchecked_record("p_2", "b.example", 1080, "B")};
}

class ProxyValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ProxyValidationTest, FirstFaultGivesItsMessage) {
  auto records = two_records();
  GetParam().change(records);
  // The time is passed in, so the limits on future stamps hold whatever the process clock says.
  auto valid = validate_proxy_store_at(records, *parse_rfc3339("2025-03-01T08:00:00Z"));
  if (GetParam().message.empty())
    EXPECT_TRUE(valid) << valid.error();
  else
    EXPECT_EQ(valid ? std::string("valid") : valid.error(), GetParam().message);
}

using R = std::vector<ProxyRecord>;
// Limits are tested in pairs around the edge: a name of 120 bytes passes and 121 fails, an update
// stamp 299 seconds ahead of 08:00:00 passes and 301 fails. The order of the checks matters too.
// TooMany fills the list with copies sharing one id and endpoint, yet expects the count message,
// so the count is checked before duplicates. Window21 repeats one sample, which is fine in itself
// because equal times are allowed, so its length is the fault. Samples run from oldest to newest:
// one at 07:40 put before the last one at 07:30 is out of order.
INSTANTIATE_TEST_SUITE_P(
    Checks, ProxyValidationTest,
    ::testing::Values(
        ValidationCase{"Valid", [](R&) {}, ""},
        ValidationCase{"TooMany", [](R& r) { r.resize(1001, r[1]); }, "代理库记录数量超过上限"},
        ValidationCase{"CreatedAt", [](R& r) { r[1].created_at = "yesterday"; }, "代理库包含无效创建时间"},
        ValidationCase{"UpdatedAt", [](R& r) { r[1].updated_at = "2025-02-30T00:00:00Z"; }, "代理库包含无效更新时间"},
        ValidationCase{"CheckedAt", [](R& r) { r[0].last_checked_at = "2025-03-01"; }, "代理库包含无效检测时间"},
        ValidationCase{"SpaceSeparator", [](R& r) { r[1].created_at = "2025-03-01 07:00:00z"; }, ""},
        ValidationCase{"IdLong", [](R& r) { r[1].id = std::string(65, 'a'); }, std::string(kGeneral)},
        ValidationCase{"IdDot", [](R& r) { r[1].id = "a.b"; }, std::string(kGeneral)},
        ValidationCase{"IdCase", [](R& r) { r[1].id = "P-1"; }, std::string(kGeneral)},
        ValidationCase{"NameTrailingSpace", [](R& r) { r[1].name = "B "; }, std::string(kGeneral)},
        ValidationCase{"Name120", [](R& r) { r[1].name = std::string(120, 'n'); }, ""},
        ValidationCase{"Name121", [](R& r) { r[1].name = std::string(121, 'n'); }, std::string(kGeneral)},
        ValidationCase{"ProviderControl", [](R& r) { r[1].provider = "a\x01"; }, std::string(kGeneral)},
        ValidationCase{"Group65", [](R& r) { r[1].group = std::string(65, 'g'); }, std::string(kGeneral)},
        ValidationCase{"TagsCaseDuplicate", [](R& r) { r[1].tags = {"a", "A"}; }, std::string(kGeneral)},
        ValidationCase{"TagsUntrimmed", [](R& r) { r[1].tags = {" a"}; }, std::string(kGeneral)},
        ValidationCase{"Tags", [](R& r) { r[1].tags = {"a", "b"}; }, ""},
        ValidationCase{"NotesCarriageReturn", [](R& r) { r[1].notes = "a\rb"; }, std::string(kGeneral)},
        ValidationCase{"Expiry1999", [](R& r) { r[1].expires_on = "1999-12-31"; }, std::string(kGeneral)},
        ValidationCase{"Expiry2100", [](R& r) { r[1].expires_on = "2100-12-31"; }, ""},
        ValidationCase{"Limit0", [](R& r) { r[1].assignment_limit = 0; }, std::string(kGeneral)},
        ValidationCase{"Limit51", [](R& r) { r[1].assignment_limit = 51; }, std::string(kGeneral)},
        ValidationCase{"ModeUpper", [](R& r) { r[1].proxy_mode = "SOCKS5"; }, std::string(kGeneral)},
        ValidationCase{"Port0", [](R& r) { r[1].port = 0; }, std::string(kGeneral)},
        ValidationCase{"SameEndpointOtherType",
                       [](R& r) {
                         // The two hosts differ only in case, so both give the key
                         // "a.example:8080". The proxy type isn't part of the key, so making the
                         // second one socks5 doesn't make it a separate endpoint.
                         r[0].host = "A.example";
                         r[1].host = "a.EXAMPLE";
                         r[1].port = 8080;
                         r[1].proxy_mode = "socks5";
                       },
                       std::string(kGeneral)},
        ValidationCase{"StatusStale", [](R& r) { r[1].status = "stale"; }, std::string(kGeneral)},
        ValidationCase{"Updated299Ahead", [](R& r) { r[1].updated_at = "2025-03-01T08:04:59Z"; }, ""},
        ValidationCase{"Updated301Ahead", [](R& r) { r[1].updated_at = "2025-03-01T08:05:01Z"; }, std::string(kGeneral)},
        ValidationCase{"CheckAfterUpdate", [](R& r) { r[0].updated_at = "2025-03-01T07:10:00Z"; }, std::string(kGeneral)},
        ValidationCase{"Assigned5001", [](R& r) { r[1].assigned_profiles = 5001; }, std::string(kGeneral)},
        ValidationCase{"ConfirmedNotIp", [](R& r) { r[1].confirmed_exit_ip = "x"; }, std::string(kGeneral)},
        ValidationCase{"Country129", [](R& r) { r[1].country = std::string(129, 'c'); }, std::string(kGeneral)},
        ValidationCase{"WrongTransport",
                       [](R& r) { r[0].last_check_transport = std::string(kTransportGateway); }, std::string(kGeneral)},
        ValidationCase{"Window21", [](R& r) { r[0].recent_checks.resize(21, r[0].recent_checks[0]); },
                       std::string(kGeneral)},
        ValidationCase{"UncheckedWithTransport",
                       [](R& r) { r[1].last_check_transport = std::string(kTransportDirect); },
                       "未检测代理包含不一致的健康状态"},
        ValidationCase{"UncheckedKeepsConfirmed", [](R& r) { r[1].confirmed_exit_ip = "203.0.113.9"; }, ""},
        ValidationCase{"Online120000",
                       [](R& r) { r[0].latency_ms = 120000; }, ""},
        ValidationCase{"Online120001", [](R& r) { r[0].latency_ms = 120001; }, "在线代理包含不一致的健康状态"},
        ValidationCase{"OnlineWithoutConfirmed", [](R& r) { r[0].confirmed_exit_ip.reset(); },
                       "在线代理包含不一致的健康状态"},
        ValidationCase{"FailedWithoutError",
                       [](R& r) {
                         // A failed record may not keep the results of a successful check, so exit
                         // IP and latency go. The window is emptied as well, because a last sample
                         // that still says "online" would disagree with the new status, which is a
                         // different fault with its own message.
                         r[0].status = "failed";
                         r[0].exit_ip.reset();
                         r[0].latency_ms.reset();
                         r[0].recent_checks.clear();
                       },
                       "失败代理包含不一致的健康状态"},
        ValidationCase{"SampleTime", [](R& r) { r[0].recent_checks[0].checked_at = "x"; }, "代理质量窗口包含无效时间"},
        ValidationCase{"SampleFailedWithLatency",
                       [](R& r) { r[0].recent_checks.insert(r[0].recent_checks.begin(), {"failed", 5, "2025-03-01T07:00:00Z"}); },
                       "代理质量窗口包含无效或乱序样本"},
        ValidationCase{"SampleOutOfOrder",
                       [](R& r) { r[0].recent_checks.insert(r[0].recent_checks.begin(), {"online", 5, "2025-03-01T07:40:00Z"}); },
                       "代理质量窗口包含无效或乱序样本"},
        ValidationCase{"SampleEqualTimes",
                       [](R& r) { r[0].recent_checks.insert(r[0].recent_checks.begin(), r[0].recent_checks[0]); }, ""},
        ValidationCase{"LastSampleOtherStatus",
                       [](R& r) {
                         // The latency has to go along with the status: a failed sample with a
                         // latency is refused as a bad sample, and the comparison with the
                         // record's own status would not be what the case shows.
                         r[0].recent_checks[0].status = "failed";
                         r[0].recent_checks[0].latency_ms.reset();
                       },
                       "代理质量窗口与当前检测状态不一致"},
        ValidationCase{"LastSampleSameInstantOtherOffset",
                       [](R& r) { r[0].recent_checks[0].checked_at = "2025-03-01T09:30:00+02:00"; }, ""}),
    [](const auto& info) { return info.param.name; });

class ProxyStoreTest : public ProxyTest {};

// With no current file whose bytes could be kept, the first write gives the copy the new content,
// so a later loss of proxies.json can already be repaired. The text ends at the closing bracket,
// with no newline after it.
TEST_F(ProxyStoreTest, NoFileIsAnEmptyLibraryAndTheFirstWriteCreatesBothFiles) {
  auto empty = read_proxy_store(workspace_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  store({unchecked_record("p1", "a.example")});
  EXPECT_EQ(read_file(store_path()), read_file(copy_path()));
  EXPECT_EQ(read_file(store_path()).back(), ']');
}

TEST_F(ProxyStoreTest, LastGoodCopyKeepsTheHandWrittenBytes) {
  store({unchecked_record("p1", "a.example")});
  auto text = *serialize_proxy_records({unchecked_record("p1", "a.example")});
  // Blank space around the array keeps the JSON valid but makes the bytes differ from what the
  // serializer would give, so a copy made by writing the records out again would be noticed.
  std::string hand = " \n" + text + "\n\n";
  write_file(store_path(), hand);
  store({unchecked_record("p1", "a.example"), unchecked_record("p2", "b.example", 1, "B")});
  // The copy is one write behind: it holds the file as it stood before this write, with p1 alone,
  // while proxies.json holds p1 and p2.
  EXPECT_EQ(read_file(copy_path()), hand);
  EXPECT_EQ(read_file(store_path()),
            *serialize_proxy_records({unchecked_record("p1", "a.example"), unchecked_record("p2", "b.example", 1, "B")}));
}

// The new list is empty and valid, so the refusal comes from the state of the current file alone.
// Overwriting it would lose the user's data, and keeping its bytes as the last-good copy would
// destroy the one good version left.
TEST_F(ProxyStoreTest, DamagedCurrentFileIsNeverOverwritten) {
  store({unchecked_record("p1", "a.example")});
  std::string before_copy = read_file(copy_path());
  write_file(store_path(), "[{");
  auto read = read_proxy_store(workspace_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("代理库配置已损坏：")) << read.error();
  auto written = write_proxy_store(workspace_, {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("当前代理库配置已损坏：")) << written.error();
  EXPECT_TRUE(written.error().ends_with("；已拒绝覆盖，请先运行恢复"));
  EXPECT_EQ(read_file(store_path()), "[{");
  EXPECT_EQ(read_file(copy_path()), before_copy);
}

// Taking the missing file for an empty library would let the next write start from nothing and
// drop p1, so reading and writing both stop until the repair has run.
TEST_F(ProxyStoreTest, MissingFileBesideACopyWithRecordsRefusesReadsAndWrites) {
  store({unchecked_record("p1", "a.example")});
  std::filesystem::remove(store_path());
  EXPECT_EQ(read_proxy_store(workspace_).error(), "代理库配置文件缺失，请重新启动应用以从恢复副本重建");
  EXPECT_FALSE(write_proxy_store(workspace_, {}));
  // The refused write must not leave a file behind, or the next read would find a library and the
  // loss would no longer show.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  // An empty copy means an empty library.
  write_file(copy_path(), "[]");
  EXPECT_TRUE(read_proxy_store(workspace_));
}

TEST_F(ProxyStoreTest, SizeLimitIsFourMebibytesExactly) {
  auto text = *serialize_proxy_records({unchecked_record("p1", "a.example")});
  // Trailing spaces are valid JSON, so the size is the one thing that changes: 4194304 bytes are
  // read, and one more space, 4194305 bytes, is refused.
  std::string padded = text + std::string(kStoreByteLimit - text.size(), ' ');
  write_file(store_path(), padded);
  EXPECT_TRUE(read_proxy_store(workspace_));
  write_file(store_path(), padded + " ");
  EXPECT_EQ(read_proxy_store(workspace_).error(), "代理库配置文件类型或体积无效");
}

TEST_F(ProxyStoreTest, LinksAndFoldersAreRefusedWithoutFollowing) {
  store({unchecked_record("p1", "a.example")});
  // The link's target is a valid library, so a reader that followed the link would succeed. The
  // refusal shows that the entry itself is looked at.
  std::filesystem::rename(store_path(), workspace_ / "target.json");
  std::filesystem::create_symlink(workspace_ / "target.json", store_path());
  EXPECT_EQ(read_proxy_store(workspace_).error(), "代理库配置文件类型或体积无效");
  // Removes the link and not its target, which frees the name for the folder.
  std::filesystem::remove(store_path());
  std::filesystem::create_directory(store_path());
  EXPECT_EQ(read_proxy_store(workspace_).error(), "代理库配置文件类型或体积无效");
}

// Both records would fail validation as they are stored, so reading has to normalise them first
// and validate afterwards. The online one gets its confirmed exit IP from its exit IP, and the
// failed one loses exit IP, latency and country.
TEST_F(ProxyStoreTest, ReadingNormalisesOlderRecordsInMemoryOnly) {
  ProxyRecord online = online_record("p1", "a.example");
  online.confirmed_exit_ip.reset();
  ProxyRecord failed = online_record("p2", "b.example");
  failed.status = "failed";
  failed.error_message = "连接超时";
  // The last sample has to agree with the failed status, and it reuses the check's own time.
  // Normalising isn't expected to mend the window, so the test sets it up correctly.
  failed.recent_checks.back() = {"failed", std::nullopt, *failed.last_checked_at};
  write_file(store_path(), *serialize_proxy_records({online, failed}));
  auto records = read_proxy_store(workspace_);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ((*records)[0].confirmed_exit_ip, "203.0.113.7");
  EXPECT_FALSE((*records)[1].exit_ip);
  EXPECT_FALSE((*records)[1].latency_ms);
  EXPECT_EQ((*records)[1].country, "");
}

// Ids and hosts all differ, so the count of 1001 is the fault. The list is checked before any file
// is touched, which is why proxies.json doesn't appear.
TEST_F(ProxyStoreTest, WriteRefusals) {
  std::vector<ProxyRecord> many;
  for (int i = 0; i < 1001; ++i) many.push_back(unchecked_record("p" + std::to_string(i), "h" + std::to_string(i)));
  EXPECT_EQ(write_proxy_store(workspace_, many).error(), "代理库记录数量超过上限");
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST(ProxySplitTest, Lines) {
  std::string thousand;
  // Each line ends in a newline, and the last newline doesn't open another line, so this counts as
  // 1000 and not 1001. Adding "h:1" without a newline makes the 1001st line and is refused.
  for (int i = 0; i < 1000; ++i) thousand += "h:1\n";
  EXPECT_EQ(split_proxy_file_lines(thousand)->size(), 1000u);
  EXPECT_EQ(split_proxy_file_lines(thousand + "h:1").error(), "单次最多导入 1000 个代理");
  // The byte order mark is dropped, or it would become part of the first host. The result holds
  // views into the text passed in, so that text must outlive it; a string literal does.
  auto bom = split_proxy_file_lines("\xEF\xBB\xBFh:1");
  EXPECT_EQ(*bom, (std::vector<std::string_view>{"h:1"}));
  EXPECT_EQ(*split_proxy_file_lines("a\r\nb"), (std::vector<std::string_view>{"a", "b"}));
  // The empty line in the middle is kept, so an entry's position still matches its line in the
  // user's file.
  EXPECT_EQ(*split_proxy_file_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
  // The length 3 is needed because a string built from the literal alone would end at the null
  // character.
  EXPECT_EQ(split_proxy_file_lines(std::string("a\0b", 3)).error(), "代理文件包含无效的空字符");
  EXPECT_EQ(split_proxy_file_lines(std::string(4097, 'a')).error(), "代理文件存在超过 4096 字节的异常行");
  // One byte over 1 MiB. The text also has far more than 1000 lines, and the size message is the
  // one expected.
  EXPECT_EQ(split_proxy_file_lines(std::string(1048577, '\n')).error(), "代理文件不能超过 1 MiB");
}

TEST_F(ProxyStoreTest, FreshnessAndStaleDisplay) {
  struct Case {
    std::string checked;
    std::string transport;
    std::string shown;
  };
  // Against this clock a check at 08:01 the day before is 23 h 59 min old and still fresh, while
  // one at 07:59:59 is one second past 24 hours and stale. A check 4 minutes ahead is tolerated as
  // clock drift, and 6 minutes ahead is not. The last case is just an hour old but stale because
  // of its transport.
  set_clock("2025-03-02T08:00:00Z");
  for (const Case& c : std::vector<Case>{{"2025-03-01T08:01:00Z", std::string(kTransportDirect), "online"},
                                         {"2025-03-01T07:59:59Z", std::string(kTransportDirect), "stale"},
                                         {"2025-03-02T08:04:00Z", std::string(kTransportDirect), "online"},
                                         {"2025-03-02T08:06:00Z", std::string(kTransportDirect), "stale"},
                                         {"2025-03-02T07:00:00Z", std::string(kTransportGateway), "stale"}}) {
    ProxyRecord r = online_record("p", "a.example", c.checked);
    // Set after the record is built, so that the transport varies on its own while status and
    // check time stay as they were.
    r.last_check_transport = c.transport;
    EXPECT_EQ(mark_stale_proxy_status(r).status, c.shown) << c.checked;
  }
}

// Names sort by their bytes: "Z" (0x5A) comes before "a" (0x61) and "b", and the Chinese name
// comes last because its UTF-8 bytes start above ASCII. The two records named "a" keep their
// stored order, p2 before p4, which needs a stable sort.
TEST_F(ProxyStoreTest, SortedByNameBytesWithAssignmentCounts) {
  store({unchecked_record("p1", "a.example", 1, "b"), unchecked_record("p2", "b.example", 1, "a"),
         unchecked_record("p3", "c.example", 1, "代理"), unchecked_record("p4", "d.example", 1, "a"),
         unchecked_record("p5", "e.example", 1, "Z")});
  // Two profiles use p2 and one has no proxy, so p2 counts 2 and the third profile counts for
  // nobody.
  write_profiles({"p2", "p2", std::nullopt});
  auto sorted = load_sorted_proxy_records(workspace_);
  ASSERT_TRUE(sorted) << sorted.error();
  std::vector<std::string> ids;
  for (auto& r : *sorted) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p5", "p2", "p4", "p1", "p3"}));
  EXPECT_EQ((*sorted)[1].assigned_profiles, 2u);
  // A broken profiles.json must not hide the proxies: the list still loads, with counts of 0.
  write_file(workspace_ / "profiles.json", "{");
  EXPECT_EQ((*load_sorted_proxy_records(workspace_))[1].assigned_profiles, 0u);
}

// An unreadable previous stamp gives the current time, and so does an older one. A previous stamp
// 10 seconds ahead of the clock gives that stamp plus one microsecond, so successive updates of a
// record stay in order even after the clock was set back.
TEST_F(ProxyStoreTest, NextUpdateStampNeverGoesBack) {
  EXPECT_EQ(next_proxy_updated_at("x"), "2025-03-01T08:00:00.000000Z");
  EXPECT_EQ(next_proxy_updated_at("2025-03-01T08:00:10+00:00"), "2025-03-01T08:00:10.000001Z");
  EXPECT_EQ(next_proxy_updated_at("2025-03-01T07:00:00Z"), "2025-03-01T08:00:00.000000Z");
}

// ----- Start-up repair -----

struct RecoveryFiles {
  std::string main;  // "" absent, else bytes ("DIR" a folder, "LINK" a link to a valid copy elsewhere)
  std::string copy;
};

class ProxyRecoveryTest : public ProxyTest {
 protected:
  // This library and valid_other() differ in id and host, so comparing bytes shows which of the
  // two files the content came from.
  std::string valid() { return *serialize_proxy_records({unchecked_record("p1", "a.example")}); }
  std::string valid_other() { return *serialize_proxy_records({unchecked_record("p2", "b.example")}); }
  // Puts a file into the wanted state: empty text leaves it absent, "DIR" and "LINK" make a folder
  // or a link, and other text becomes the content. The workspace folder is made in every case,
  // even when nothing is placed in it.
  void place(const std::filesystem::path& path, const std::string& what) {
    std::filesystem::create_directories(workspace_);
    if (what.empty()) return;
    if (what == "DIR") {
      std::filesystem::create_directory(path);
    } else if (what == "LINK") {
      // The target is a valid library, so a repair that followed the link would find nothing
      // wrong.
      write_file(workspace_ / "elsewhere.json", valid());
      std::filesystem::create_symlink(workspace_ / "elsewhere.json", path);
    } else {
      write_file(path, what);
    }
  }
  // Expects the marker to exist and to parse; tests that want no marker check for the file
  // instead.
  Json marker() { return *parse_json_strict(read_file(marker_path()), "m"); }
  std::string last_message() {
    auto events = audit_events("recover-proxy-config");
    return events.empty() ? "" : events.back().message;
  }
};

TEST_F(ProxyRecoveryTest, BothAbsentDoNothing) {
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_FALSE(std::filesystem::exists(copy_path()));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_TRUE(audit_events("recover-proxy-config").empty());
}

// Rebuilding from the copy is recorded even though nothing was moved aside, so the marker is there
// with a null file name.
TEST_F(ProxyRecoveryTest, LastGoodOnlyIsCopiedBack) {
  place(copy_path(), valid());
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  EXPECT_EQ(read_file(store_path()), valid());
  EXPECT_TRUE(marker()["preservedFile"].is_null());
  auto events = audit_events("recover-proxy-config");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].success);
  // The message lists the need for manual action before the recorded alert, while the outcome
  // struct has these two the other way round.
  EXPECT_EQ(events[0].message, "恢复代理库 true；初始化恢复副本 false；保留损坏原件 false；待人工处理 false；恢复告警已记录 true");
  EXPECT_EQ(events[0].actor, "startup");
}

TEST_F(ProxyRecoveryTest, BrokenMainBesideAGoodCopyIsMovedAsideAndRebuilt) {
  // The second text is valid JSON with spaces that push it past the size limit. Being too large
  // counts as broken here and is handled like the cut-off "[{".
  for (std::string broken : {std::string("[{"), valid() + std::string(kStoreByteLimit, ' ')}) {
    place(store_path(), broken);
    place(copy_path(), valid_other());
    // recover_proxy_store expects its caller to hold the lock. The guard lives until the lambda
    // returns, so the lock covers the whole repair and is free again before the checks below.
    auto outcome = [&] {
      auto guard = lock_proxy_metadata();
      return recover_proxy_store(workspace_);
    }();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->restored && outcome->damaged_file_preserved && outcome->recovery_alert_recorded);
    EXPECT_EQ(read_file(store_path()), valid_other());
    std::string kept = marker()["preservedFile"].get<std::string>();
    EXPECT_TRUE(is_valid_preserved_proxy_file_name(kept));
    // The user's broken file is kept byte for byte under the name in the marker. In the second
    // pass the kept file of the first is still in the folder, and the marker must name the newer
    // one.
    EXPECT_EQ(read_file(workspace_ / kept), broken);
    EXPECT_EQ(*read_proxy_config_recovery_marker(workspace_), kept);
  }
}

// Without a usable copy, moving the file aside would leave no library at all, so it stays where it
// is. The start-up step itself succeeds so that the application can go on, while its audit event
// is marked as failed and asks for manual action.
TEST_F(ProxyRecoveryTest, BrokenMainWithoutUsableCopyStaysForTheUser) {
  for (std::string copy : {std::string(), std::string("nope")}) {
    // Clears what the previous pass left, so the checks for kept files and the marker see this
    // pass alone.
    std::filesystem::remove_all(workspace_);
    place(store_path(), "[{");
    place(copy_path(), copy);
    ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
    EXPECT_EQ(read_file(store_path()), "[{");
    EXPECT_TRUE(files_starting("proxies.invalid-").empty());
    EXPECT_FALSE(std::filesystem::exists(marker_path()));
    EXPECT_EQ(last_message(), "恢复代理库 false；初始化恢复副本 false；保留损坏原件 false；待人工处理 true；恢复告警已记录 false");
    EXPECT_FALSE(audit_events("recover-proxy-config").back().success);
  }
}

// A valid proxies.json is the source for the copy. Creating a missing copy loses nothing and sets
// no marker; a broken copy is first moved aside under a "proxies.invalid-" name, and that does
// record an alert.
TEST_F(ProxyRecoveryTest, ValidMainRenewsAMissingOrBrokenCopy) {
  place(store_path(), valid());
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  EXPECT_EQ(read_file(copy_path()), valid());
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(last_message(), "恢复代理库 false；初始化恢复副本 true；保留损坏原件 false；待人工处理 false；恢复告警已记录 false");

  write_file(copy_path(), "garbage");
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  EXPECT_EQ(read_file(copy_path()), valid());
  auto kept = files_starting("proxies.invalid-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(workspace_ / kept[0]), "garbage");
  EXPECT_EQ(marker()["preservedFile"], kept[0]);
  EXPECT_EQ(last_message(), "恢复代理库 false；初始化恢复副本 true；保留损坏原件 true；待人工处理 false；恢复告警已记录 true");

  // Both valid: nothing to do and nothing audited.
  auto before = audit_events("recover-proxy-config").size();
  // Running the repair again on healthy files adds no audit event, so ordinary starts don't fill
  // the log.
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  EXPECT_EQ(audit_events("recover-proxy-config").size(), before);
}

// In all three cases a good copy lies beside the file and is still not used. A link or folder may
// be there on purpose, and times ahead of the clock point to a clock set back and not to damage,
// so replacing the file could throw away newer data.
TEST_F(ProxyRecoveryTest, LinksFoldersAndFutureTimesAreLeftInPlace) {
  for (std::string main : {std::string("DIR"), std::string("LINK"), std::string("FUTURE")}) {
    std::filesystem::remove_all(workspace_);
    if (main == "FUTURE") {
      ProxyRecord ahead = unchecked_record("p1", "a.example");
      ahead.updated_at = "2025-03-01T09:00:00Z";  // an hour ahead of the clock: written before it went back
      // The loop variable is a copy, so the key word can be replaced by the text to be written.
      // The record's one fault is its update stamp, 60 minutes ahead, where the rules allow about
      // five.
      main = *serialize_proxy_records({ahead});
    }
    place(store_path(), main);
    place(copy_path(), valid_other());
    ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_)) << main;
    EXPECT_TRUE(files_starting("proxies.invalid-").empty()) << main;
    EXPECT_EQ(read_file(copy_path()), valid_other());
    EXPECT_TRUE(last_message().find("待人工处理 true") != std::string::npos);
  }
}

// With its permissions taken away the file exists but can't be opened. If that counted as absent,
// the repair would put the copy's p2 in place of a healthy p1.
TEST_F(ProxyRecoveryTest, UnreadableMainIsNotTakenForAbsent) {
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "root reads every file";
  place(store_path(), valid());
  place(copy_path(), valid_other());
  ::chmod(store_path().c_str(), 0);
  auto read = read_proxy_store(workspace_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("无法读取代理库：")) << read.error();
  EXPECT_FALSE(write_proxy_store(workspace_, {}));
  ASSERT_TRUE(run_proxy_store_startup_recovery(workspace_));
  ::chmod(store_path().c_str(), 0600);
  // Permissions are back, so the test itself can read the file and see that neither file was
  // changed.
  EXPECT_EQ(read_file(store_path()), valid());
  EXPECT_EQ(read_file(copy_path()), valid_other());
  EXPECT_TRUE(last_message().find("待人工处理 true") != std::string::npos);
}

// A missing "preservedFile" means the same as null, and the fields may also come as an array in
// their fixed order. An unknown key or a missing version is a fault of structure. A wrong version
// or a bad file name is a fault of content: the name needs the "proxies.invalid-" prefix, and the
// part after it can't hold an underscore or a space. 8193 blanks are refused for their size,
// before their content matters.
TEST_F(ProxyRecoveryTest, MarkerReading) {
  struct Case {
    std::string text;
    std::string result;  // "ERR:" + message
  };
  for (const Case& c : std::vector<Case>{
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00+00:00","preservedFile":null})", "未保留原件"},
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00+00:00"})", "未保留原件"},
           {R"([1,"2025-03-01T00:00:00Z","proxies.invalid-ab.json"])", "proxies.invalid-ab.json"},
           {R"({"version":2,"detectedAt":"2025-03-01T00:00:00Z"})", "ERR:代理库恢复告警内容无效"},
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00Z","preservedFile":"proxies.invalid-a_b.json"})",
            "ERR:代理库恢复告警内容无效"},
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00Z","preservedFile":"proxies.invalid-a b.json"})",
            "ERR:代理库恢复告警内容无效"},
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00Z","preservedFile":"x.json"})", "ERR:代理库恢复告警内容无效"},
           {R"({"version":1,"detectedAt":"2025-03-01T00:00:00Z","extra":1})", "ERR:代理库恢复告警结构无效"},
           {R"({"detectedAt":"2025-03-01T00:00:00Z"})", "ERR:代理库恢复告警结构无效"},
           {std::string(8193, ' '), "ERR:代理库恢复告警文件类型或体积无效"}}) {
    write_file(marker_path(), c.text);
    auto read = read_proxy_config_recovery_marker(workspace_);
    // The first star opens the result and the second the optional inside it, which is set because
    // every case has just written a marker.
    EXPECT_EQ(read ? **read : "ERR:" + read.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace dovevid::proxies
