/*
 * Exercises the credential calls against a real keyring and against sessions with no Secret
 * Service. The second case needs a different environment, so the test binary starts itself again
 * with a probe variable set. main sees that variable, skips the test framework and turns the
 * probe's verdict into the exit status, which run_child hands back to the waiting test. Zero is
 * the passing value throughout that chain.
 */
#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_env.hpp"

extern char** environ;

namespace dovevid::platform {
namespace {

using namespace std::chrono_literals;

// Doubles as the switch between the two roles of this binary: main runs the probe when its value
// begins with '1'.
constexpr const char* kProbeVariable = "DOVEVID_CREDENTIAL_PROBE";
constexpr const char* kProbeSecret = "probe-secret-7f3a9c";

const char* kind_name(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::Unavailable: return "Unavailable";
    case CredentialErrorKind::TimedOut: return "TimedOut";
    case CredentialErrorKind::Failed: return "Failed";
  }
  return "?";
}

// Run in a child process with a session bus that has no Secret Service: every call must say Unavailable
// quickly (well before its time limit) and never echo the secret.
int run_unavailable_probe() {
  // Becomes the process exit status. It is only ever raised to 1, so one wrong call fails the
  // probe even when later calls behave, and all three still run and log their error.
  int bad = 0;
  auto check = [&](const char* call, const CredentialError& e) {
    bool ok = e.kind == CredentialErrorKind::Unavailable && e.detail.find(kProbeSecret) == std::string::npos;
    std::fprintf(stderr, "%s: %s (%s)\n", call, kind_name(e.kind), e.detail.c_str());
    if (!ok) bad = 1;
  };
  // A success counts as a failure here, because a stored, read or deleted entry would mean a
  // service was reachable after all.
  auto w = write_credential("dovevid-probe", "probe", kProbeSecret, 4000ms);
  if (w) bad = 1; else check("write", w.error());
  auto r = read_credential("dovevid-probe", "probe", 4000ms);
  if (r) bad = 1; else check("read", r.error());
  auto d = delete_credential("dovevid-probe", "probe", 4000ms);
  if (d) bad = 1; else check("delete", d.error());
  return bad;
}

// Runs args[0], looked up on PATH, with the inherited environment plus extra_env, and blocks until
// it ends. Returns the exit code, or -1 when it could not be started or was ended by a signal, so
// neither can pass for the expected 0.
int run_child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  // Compares only the names before '='. With "A=1" in extra_env, an inherited "A=0" is dropped, so
  // the child does not receive two values for one name.
  auto overridden = [&](std::string_view entry) {
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, x.find('='))) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating null, so the returned length bounds the string. Failure gives
  // an empty path.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class CredentialStore : public testing::IsolatedTest {};

TEST_F(CredentialStore, WritesReadsOverwritesAndDeletesInTheRealKeyring) {
  if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus: run this test through src/platform/linux/with_keyring.sh";
  // The process id keeps entries of concurrent runs apart in a shared keyring.
  const std::string service = "dovevid-test-" + std::to_string(getpid());
  const std::string account = "账户 one";

  // No time at all: the call is cancelled at once and says so.
  auto hurried = read_credential(service, account, 0ms);
  ASSERT_FALSE(hurried);
  EXPECT_EQ(hurried.error().kind, CredentialErrorKind::TimedOut);

  // A missing entry is a successful read holding an empty optional, not an error.
  auto absent = read_credential(service, account);
  ASSERT_TRUE(absent) << absent.error().detail;
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_credential(service, account, "first secret ✓"));
  auto first = read_credential(service, account);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->value_or(""), "first secret ✓");

  ASSERT_TRUE(write_credential(service, account, "second"));
  EXPECT_EQ(read_credential(service, account)->value_or(""), "second");
  // Another account of the same service is a different entry.
  EXPECT_FALSE(read_credential(service, "other")->has_value());

  auto removed = delete_credential(service, account);
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_TRUE(*removed);
  auto gone = read_credential(service, account);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Deleting an entry that is already gone succeeds too, and reports false instead of true.
  auto again = delete_credential(service, account);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(CredentialStore, RefusesTextTheStoreCannotHoldWithoutEchoingIt) {
  // The explicit length of 10 keeps the embedded null and the text after it (6 + 1 + 3); without
  // it the string would stop at "hunter".
  auto r = write_credential("svc", "acct", std::string("hunter\0two", 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::Failed);
  EXPECT_EQ(r.error().detail.find("hunter"), std::string::npos);
  EXPECT_FALSE(read_credential("svc", "\xFF"));
}

TEST_F(CredentialStore, WithoutASecretServiceEveryCallIsUnavailable) {
  // GIO itself leaks a few bytes per failed proxy set-up when the service name is unknown; those are not ours.
  const auto suppressions = root() / "lsan.supp";
  testing::write_file(suppressions, "leak:libgio-2.0.so\n");
  const std::string lsan = "LSAN_OPTIONS=suppressions=" + suppressions.string();
  const std::string full_stacks = "ASAN_OPTIONS=fast_unwind_on_malloc=0";  // so that the rule can see GIO frames

  // A bus address that leads nowhere.
  EXPECT_EQ(run_child({self_path()}, {std::string(kProbeVariable) + "=1", lsan, full_stacks,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "no-bus").string()}),
            0);

  // A live session bus on which nothing provides the Secret Service and nothing can be started for it.
  const auto config = root() / "bare-session.conf";
  // No service folder is configured, so the bus has no place to find a program it could start on
  // request.
  testing::write_file(config,
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:tmpdir=" + root().string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // dbus-run-session sets the bus address for its child and passes the child's exit status on, so
  // 0 still means the probe passed.
  EXPECT_EQ(run_child({"dbus-run-session", "--config-file=" + config.string(), "--", self_path()},
                      {std::string(kProbeVariable) + "=1", lsan, full_stacks}),
            0);
}

}  // namespace
}  // namespace dovevid::platform

int main(int argc, char** argv) {
  // Checked before the framework starts, so the child never runs the tests and cannot spawn
  // further children.
  if (const char* probe = getenv(dovevid::platform::kProbeVariable); probe && *probe == '1')
    return dovevid::platform::run_unavailable_probe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
