/*
 * Checks what a start reports and writes for the different things a previous run can leave, then
 * the clean exit, the file layout and the order of incidents. The parameterised cases put a text,
 * a folder, a link or nothing where the session record belongs, run one start and compare its
 * outcome with the files on disk. The later tests chain starts and exits in one folder, so a step
 * works on what the step before it left. The last test uses a real child process, killed so that
 * it cannot record an exit.
 */
#include "app_lifecycle/app_session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app_lifecycle/lifecycle_files.hpp"
#include "app_lifecycle/lifecycle_status.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace dovevid::app_lifecycle {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// By default the run started 60 seconds ago; a positive started_ahead puts the start in the
// future. The version differs from the 11.0.28 given to the starts, so a version found later can
// be traced to its run. State and exit time are not checked against each other, because some cases
// need a pair that disagrees.
AppSessionRecord record(std::string state, std::optional<std::string> clean_exit_at,
                        std::chrono::seconds started_ahead = std::chrono::seconds(-60)) {
  return AppSessionRecord{1, new_uuid_v4(), "11.0.27", format_rfc3339(now_utc() + started_ahead), std::move(state),
                          std::move(clean_exit_at)};
}
// Goes through the real serializer, so a case differs from a genuine file only in what it changes
// on purpose.
std::string text_of(const AppSessionRecord& r) { return *dump_json_pretty(app_session_to_json(r)); }
// JSON allows trailing spaces, so padding changes the size but not the content. size must not be
// below text.size(): the subtraction is unsigned and would wrap.
std::string padded(std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

// An unreadable or absent store gives an empty list too, so an empty result alone does not show
// that the store is sound.
std::vector<std::string> kinds_in(const fs::path& folder) {
  std::vector<std::string> kinds;
  auto store = read_incident_store_file(folder / kIncidentStoreFile, kIncidentStoreLabel);
  if (store && *store)
    for (const auto& i : (*store)->incidents) kinds.push_back(i.kind);
  return kinds;
}

enum class Previous { None, Text, Folder, Link };
// A case states only the two flags and the incident kinds; the preserved count and the presence of
// the alert are derived from the flags. text may stay empty for kinds other than Text, which never
// call it. The name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
struct PreviousRunCase {
  const char* name;
  Previous kind;
  std::function<std::string()> text;  // the record left behind, made when the case runs
  bool unclean;
  bool invalid_preserved;
  std::vector<std::string> kinds;
};

class PreviousRunTest : public testing::IsolatedTest, public ::testing::WithParamInterface<PreviousRunCase> {};

TEST_P(PreviousRunTest, ReportsWhatThePreviousRunLeft) {
  const auto& c = GetParam();
  const fs::path folder = root() / "ws";
  fs::create_directories(folder);
  const fs::path session = folder / kAppSessionFile;
  if (c.kind == Previous::Text) write_file(session, c.text());
  if (c.kind == Previous::Folder) fs::create_directories(session);
  if (c.kind == Previous::Link) {
    // The link's target is a valid running record: if the link were followed, the case would
    // report an unclean exit and not an invalid record.
    write_file(root() / "other.json", text_of(record("running", std::nullopt)));
    fs::create_symlink(root() / "other.json", session);
  }

  auto outcome = start_app_lifecycle(folder, "11.0.28");
  // Even an unusable record must not stop the start, so this holds for every case.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->unclean_exit_detected, c.unclean);
  EXPECT_EQ(outcome->invalid_session_preserved, c.invalid_preserved);
  EXPECT_FALSE(outcome->incident_store_recovered);
  EXPECT_FALSE(outcome->incident_store_reset);
  EXPECT_EQ(outcome->preserved_evidence, c.invalid_preserved ? 1u : 0u);
  EXPECT_EQ(kinds_in(folder), c.kinds);
  if (c.unclean) {
    // The first dereference takes the value out of the Result, the second out of the optional.
    auto store = **read_incident_store_file(folder / kIncidentStoreFile, kIncidentStoreLabel);
    EXPECT_EQ(store.incidents.back().previous_app_version, "11.0.27");
  }
  // The fresh record, the two equal store files, and the alert exactly when something was found.
  auto fresh = read_app_session_record(folder);
  // A successful read can still hold an empty optional, so both levels are checked and the message
  // tells an absent record from a read error.
  ASSERT_TRUE(fresh && *fresh) << (fresh ? "absent" : fresh.error());
  EXPECT_EQ((*fresh)->state, "running");
  EXPECT_EQ((*fresh)->app_version, "11.0.28");
  EXPECT_EQ(read_file(folder / kIncidentStoreFile), read_file(folder / kIncidentStoreCopyFile));
  EXPECT_EQ(fs::exists(folder / kRecoveryMarkerFile), c.unclean || c.invalid_preserved);
  // The status is given only the folder, so the count has to come from what the start left on
  // disk.
  EXPECT_EQ(build_app_lifecycle_status(folder)->preserved_evidence, c.invalid_preserved ? 1u : 0u);
  if (c.kind == Previous::Link) {
    // Setting the link aside must leave the file it pointed to in place.
    EXPECT_TRUE(fs::is_regular_file(root() / "other.json"));
  }
}

const std::vector<std::string> kNone{}, kUnclean{"unclean-exit"}, kInvalid{"session-marker-invalid"};

// Some cases sit on both sides of a limit: 16384 bytes are accepted and 16385 are not; a start 240
// seconds ahead is accepted and one 360 seconds ahead is not. The texts are lambdas so that their
// timestamps are measured from the moment the case runs, not from registration. An invalid record
// never counts as an unclean exit, even when its state says running.
INSTANTIATE_TEST_SUITE_P(
    Records, PreviousRunTest,
    ::testing::Values(
        PreviousRunCase{"first_start", Previous::None, {}, false, false, kNone},
        PreviousRunCase{"clean", Previous::Text, [] { return text_of(record("clean", lifecycle_now_text())); }, false,
                        false, kNone},
        PreviousRunCase{"running", Previous::Text, [] { return text_of(record("running", std::nullopt)); }, true, false,
                        kUnclean},
        PreviousRunCase{"running_exactly_at_the_bound", Previous::Text,
                        [] { return padded(text_of(record("running", std::nullopt)), kAppSessionBound); }, true, false,
                        kUnclean},
        PreviousRunCase{"started_four_minutes_ahead", Previous::Text,
                        [] { return text_of(record("running", std::nullopt, std::chrono::seconds(240))); }, true,
                        false, kUnclean},
        PreviousRunCase{"started_six_minutes_ahead", Previous::Text,
                        [] { return text_of(record("running", std::nullopt, std::chrono::seconds(360))); }, false,
                        true, kInvalid},
        PreviousRunCase{"one_byte_over_the_bound", Previous::Text,
                        [] { return padded(text_of(record("running", std::nullopt)), kAppSessionBound + 1); }, false,
                        true, kInvalid},
        PreviousRunCase{"clean_without_exit_time", Previous::Text,
                        [] { return text_of(record("clean", std::nullopt)); }, false, true, kInvalid},
        PreviousRunCase{"running_with_exit_time", Previous::Text,
                        [] { return text_of(record("running", lifecycle_now_text())); }, false, true, kInvalid},
        PreviousRunCase{"unknown_state", Previous::Text, [] { return text_of(record("crashed", std::nullopt)); }, false,
                        true, kInvalid},
        PreviousRunCase{"extra_member", Previous::Text,
                        [] {
                          // Apart from the added member the record is valid, so only the check for
                          // unknown members can reject it.
                          Json j = app_session_to_json(record("running", std::nullopt));
                          j["pid"] = 1;
                          return *dump_json_pretty(j);
                        },
                        false, true, kInvalid},
        PreviousRunCase{"not_json", Previous::Text, [] { return std::string("fault-injected"); }, false, true,
                        kInvalid},
        PreviousRunCase{"a_folder", Previous::Folder, {}, false, true, kInvalid},
        PreviousRunCase{"a_link", Previous::Link, {}, false, true, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

class AppSessionTest : public testing::IsolatedTest {
 protected:
  // The fixture does not create this folder: a start makes it, and the bad-version test depends on
  // its absence.
  fs::path folder() const { return root() / "ws"; }
};

// The second exit is refused and leaves the record clean, so the next start finds nothing: no
// incident and no alert file.
TEST_F(AppSessionTest, CleanExitThenStartFindsNothing) {
  ASSERT_TRUE(start_app_lifecycle(folder(), "11.0.28"));
  ASSERT_TRUE(mark_app_session_clean_exit(folder()));
  auto session = **read_app_session_record(folder());
  EXPECT_EQ(session.state, "clean");
  EXPECT_TRUE(session.clean_exit_at);
  EXPECT_EQ(mark_app_session_clean_exit(folder()).error(), "当前应用会话已经结束");
  auto outcome = start_app_lifecycle(folder(), "11.0.28");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->any_finding());
  EXPECT_TRUE(kinds_in(folder()).empty());
  EXPECT_FALSE(fs::exists(folder() / kRecoveryMarkerFile));
}

// The folder exists but no start has run, so the reader returns an empty optional, which the exit
// turns into an error without writing a record.
TEST_F(AppSessionTest, CleanExitWithoutRecordIsRefused) {
  fs::create_directories(folder());
  EXPECT_EQ(mark_app_session_clean_exit(folder()).error(), "当前应用会话标记不存在");
}

TEST_F(AppSessionTest, WritesTheDocumentsInTheirLayout) {
  ASSERT_TRUE(start_app_lifecycle(folder(), "11.0.28"));
  // Fixes the two-space indentation, the member order and the lack of a final newline.
  EXPECT_EQ(read_file(folder() / kIncidentStoreFile), "{\n  \"formatVersion\": 1,\n  \"incidents\": []\n}");
  std::string session = read_file(folder() / kAppSessionFile);
  // The session id and the start time change with each run, so only the text before and after them
  // is compared.
  EXPECT_TRUE(session.starts_with("{\n  \"formatVersion\": 1,\n  \"sessionId\": \"")) << session;
  EXPECT_TRUE(session.ends_with("\"state\": \"running\",\n  \"cleanExitAt\": null\n}")) << session;
}

TEST_F(AppSessionTest, BadCurrentVersionTouchesNothing) {
  for (std::string_view bad : {"", "11.0 28", "1234567890123456789012345678901234567890123456789012345678901234x"}) {
    EXPECT_EQ(start_app_lifecycle(folder(), bad).error(), "当前应用版本无效") << bad;
    // The folder is still missing after each refusal, which shows that the version is checked
    // before any directory is made.
    EXPECT_FALSE(fs::exists(folder()));
  }
  EXPECT_TRUE(start_app_lifecycle(folder(), "11.0.28-beta+1"));
}

TEST_F(AppSessionTest, DamagedStoreAndUncleanExitGiveBothIncidentsInOrder) {
  // This run is never marked clean, so its record stays running and supplies the unclean exit for
  // the second start.
  ASSERT_TRUE(start_app_lifecycle(folder(), "11.0.28"));
  write_file(folder() / kIncidentStoreFile, "fault-injected");
  // With the copy gone there is nothing to restore from, so the store is reset and not recovered.
  fs::remove(folder() / kIncidentStoreCopyFile);
  auto outcome = start_app_lifecycle(folder(), "11.0.28");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->unclean_exit_detected);
  EXPECT_TRUE(outcome->incident_store_reset);
  // The one preserved item is the damaged store; the running record is valid and is not set aside.
  EXPECT_EQ(outcome->preserved_evidence, 1u);
  EXPECT_EQ(kinds_in(folder()), (std::vector<std::string>{"unclean-exit", "incident-store-recovered"}));
  auto marker = **read_lifecycle_recovery_marker(folder());
  EXPECT_TRUE(marker.unclean_exit_detected);
  EXPECT_TRUE(marker.incident_store_reset);
  EXPECT_FALSE(marker.incident_store_recovered);
  EXPECT_EQ(marker.preserved_evidence, 1u);
  EXPECT_EQ(app_lifecycle_startup_audit_message(*outcome),
            "识别异常退出 true；保留异常会话标记 false；恢复事件库 false；重建事件库 true；保留现场 1 个");
}

// A real process starts its session and is killed with SIGKILL, so it never marks the exit; the next start
// in the same folder must report the unclean exit of that run.
TEST_F(AppSessionTest, SessionOfAKilledProcessIsAnUncleanExit) {
  fs::create_directories(folder());
  // The child reports through this pipe once its start has returned; killing it earlier could
  // leave no record to detect.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    char ok = start_app_lifecycle(folder(), "11.0.27-killed") ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The child must not return into the test framework, so it waits here for the signal.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking for ever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto killed_session = **read_app_session_record(folder());
  EXPECT_EQ(killed_session.state, "running");

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Until it is reaped, the killed child remains as a zombie and its process id stays taken, so
  // the check below has to come after this wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(platform::read_live_process(static_cast<std::uint32_t>(child)).error().kind,
            platform::ProcessReadError::NoSuchProcess);

  auto outcome = start_app_lifecycle(folder(), "11.0.28");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->unclean_exit_detected);
  auto store = **read_incident_store_file(folder() / kIncidentStoreFile, kIncidentStoreLabel);
  // Exactly one: the child's own start found an empty folder and raised nothing.
  ASSERT_EQ(store.incidents.size(), 1u);
  EXPECT_EQ(store.incidents[0].kind, "unclean-exit");
  EXPECT_EQ(store.incidents[0].previous_app_version, "11.0.27-killed");
  auto fresh = **read_app_session_record(folder());
  EXPECT_NE(fresh.session_id, killed_session.session_id);
  auto lifecycle = *build_app_lifecycle_status(folder());
  EXPECT_TRUE(lifecycle.recovery_pending);
  EXPECT_EQ(lifecycle.unacknowledged_count, 1u);
}

}  // namespace
}  // namespace dovevid::app_lifecycle
