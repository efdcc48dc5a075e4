// A stand-in browser for the stop and tree tests, installed under the browser names ("chrome", "chromium"):
//   --ignore-term      keeps running on SIGTERM
//   --children N       starts N copies of itself below it (each without --children)
// It prints "ready" once its children are started (the copies print nothing), then waits.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  int children = 0;
  bool ignore_term = false;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) ignore_term = true;
    if (std::strcmp(argv[i], "--quiet") == 0) quiet = true;
    if (std::strcmp(argv[i], "--children") == 0 && i + 1 < argc) children = std::atoi(argv[i + 1]);
  }
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  for (int c = 0; c < children; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args{argv[0], const_cast<char*>("--quiet")};
      if (ignore_term) args.push_back(const_cast<char*>("--ignore-term"));
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
  }
  if (!quiet) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  for (;;) pause();
}
