// A stand-in for the application in the job tests: starts the program given after "--" once without a job and
// once job-bound ("{n}" in an argument becomes 0 and 1), prints both process ids on one line, then waits
// until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/job.hpp"

using namespace dovevid::platform;

int main(int argc, char** argv) {
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--no-cgroup") == 0) {
    disable_job_cgroups_for_tests();
    ++at;
  }
  if (at >= argc || std::strcmp(argv[at], "--") != 0) return 2;
  auto request_for = [&](char n) {
    SpawnRequest request;
    request.program = argv[at + 1];
    for (int i = at + 1; i < argc; ++i) {
      std::string a = argv[i];
      if (auto p = a.find("{n}"); p != std::string::npos) a.replace(p, 3, std::string(1, n));
      request.arguments.push_back(std::move(a));
    }
    return request;
  };
  auto ordinary = spawn_started(request_for('0'), SpawnKind::Ordinary);
  auto bound = spawn_started(request_for('1'), SpawnKind::JobBound);
  if (!ordinary || !bound) return 3;
  std::printf("%u %u %d\n", ordinary->child.process.pid(), bound->child.process.pid(),
              bound->job->uses_cgroup() ? 1 : 0);
  std::fflush(stdout);
  for (;;) pause();
}
