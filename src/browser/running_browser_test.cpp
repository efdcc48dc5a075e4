/*
 * Launches a real headless Chromium with a debugging port and follows its entry from start to
 * exit. The browser is started bound to a job, given an isolation binding that agrees with its
 * arguments, and moved into the entry. The test then observes it, stops it through the entry and
 * expects the exit to be noticed.
 */
#include "browser/running_browser.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

class RunningBrowserEntry : public testing::IsolatedTest {};

TEST_F(RunningBrowserEntry, ObservesAVerifiedBrowserAndNoticesItsExit) {
  const auto data = root() / "profiles" / "p";
  std::filesystem::create_directories(data);
  BrowserLaunchInputs in;
  in.engine = BrowserEngine::Edge;
  in.data_directory = data;
  in.locale = "en-US";
  in.start_url = "about:blank";
  in.headless = true;
  in.debugging_port = 0;
  {
    // Binding to port 0 lets the system choose a free loopback port; getsockname reads the number
    // back, and closing the socket frees it for the browser.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    in.debugging_port = ntohs(a.sin_port);
  }
  in.running_as_root = running_as_root();
  auto arguments = build_browser_arguments(in);
  ASSERT_TRUE(arguments) << arguments.error();
  platform::SpawnRequest r;
  r.program = "/usr/lib/chromium/chromium";
  r.arguments = {r.program};
  r.arguments.insert(r.arguments.end(), arguments->begin(), arguments->end());
  auto started = resume_job_bound_main_thread(r);
  ASSERT_TRUE(started) << started.error();
  // The data folder, proxy mode and port must repeat what the arguments were built from, because
  // observe checks the live process against this binding.
  LaunchIsolationBinding binding;
  binding.dataDirectory = data;
  binding.proxyMode = "none";
  binding.proxyRouteSha256 = proxy_route_digest("none", "", std::nullopt, false);
  binding.debuggingPort = in.debugging_port;
  started->isolationBinding = binding;
  // Copied before the record is moved into the entry, after which started must not be read for it.
  const ProcessIdentity launcher = *started->launcherIdentity;
  auto entry = std::make_shared<RunningBrowser>(std::move(*started));
  EXPECT_EQ(entry->recorded_identity(), launcher);
  EXPECT_FALSE(entry->has_exited().value());
  auto observation = entry->observe("p");
  ASSERT_TRUE(observation) << observation.error();
  EXPECT_EQ(observation->root, launcher);
  EXPECT_FALSE(observation->tree.empty());
  ASSERT_TRUE(observation->binding);
  EXPECT_EQ(observation->binding->proxyMode, "none");
  // Both sides are derived from the same recorded identity and isolation binding, so they must be
  // equal.
  EXPECT_EQ(entry->lease_binding(), observation->binding);
  EXPECT_TRUE(entry->with_browser([](ManagedBrowser& b) { return stop_browser_gracefully(b); }));
  EXPECT_TRUE(entry->has_exited().value());
}

}  // namespace
}  // namespace dovevid::browser
