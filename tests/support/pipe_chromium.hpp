#pragma once
// Real Chromium (headless, job-bound) speaking DevTools on a pipe only, for the tests of the pipe and of the
// automation sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "browser/command_line.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/managed_browser.hpp"
#include "support/test_env.hpp"

namespace dovevid::testing {

struct PipeChromium {
  browser::ManagedBrowser browser;
  browser::DevToolsPipe pipe;
};

inline std::optional<PipeChromium> start_pipe_chromium(const std::filesystem::path& data) {
  auto ends = browser::make_devtools_pipe_ends();
  EXPECT_TRUE(ends) << ends.error();
  if (!ends) return std::nullopt;
  platform::SpawnRequest r;
  r.program = "/usr/lib/chromium/chromium";
  r.arguments = {r.program, "--user-data-dir=" + data.string(), "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", std::string(browser::kDevToolsPipeSwitch)};
  if (running_as_root()) r.arguments.push_back("--no-sandbox");
  browser::push_headless_flags(r.arguments, false);
  r.arguments.push_back("about:blank");
  r.inherited_fds = {ends->browser_reads.get(), ends->browser_writes.get()};
  auto started = browser::resume_job_bound_main_thread(r);
  EXPECT_TRUE(started) << started.error();
  if (!started) return std::nullopt;
  // Only the browser holds its ends now: its exit is the end of our input.
  ends->browser_reads = platform::UniqueFd();
  ends->browser_writes = platform::UniqueFd();
  return PipeChromium{std::move(*started), browser::DevToolsPipe(std::move(ends->ours_write), std::move(ends->ours_read))};
}

}  // namespace dovevid::testing
