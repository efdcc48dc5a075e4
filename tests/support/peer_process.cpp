/*
 * Starts a program in its own process group, finds the TCP port it listens on and kills it at the
 * end. The port search joins two views under /proc: the socket inodes that the process and its
 * descendants hold open, and the inode column of the kernel's TCP tables. The wait for a port
 * repeats that search until one shows, the child exits or time runs out. pid_ ties the steps
 * together: it is positive while there is a child to reap, and -1 otherwise.
 */
#include "support/peer_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace dovevid::testing {
namespace {

std::set<std::string> socket_inodes_of(pid_t pid) {
  std::set<std::string> out;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char link[128];
    ssize_t n = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string text(link, static_cast<std::size_t>(n));
    // A link reads "socket:[12345]": skipping 8 characters and taking 14 - 9 = 5 leaves 12345, the
    // form the TCP tables use.
    if (text.rfind("socket:[", 0) == 0) out.insert(text.substr(8, text.size() - 9));
  }
  closedir(dir);
  return out;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> tree{root};
  DIR* proc = opendir("/proc");
  if (!proc) return tree;
  std::vector<std::pair<pid_t, pid_t>> links;
  while (dirent* e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last one; two characters further on come the state and then the parent pid.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    links.emplace_back(pid, parent);
  }
  closedir(proc);
  // The list grows while it is walked, which brings in grandchildren: if 10 started 11 and 11
  // started 12, root 10 adds 11, whose turn adds 12. An index survives the reallocation; an
  // iterator would not.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, parent] : links)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

}  // namespace

std::vector<std::uint16_t> listening_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  for (pid_t p : tree_of(pid)) inodes.merge(socket_inodes_of(p));
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN; the port is the hexadecimal part after the colon, so 0100007F:1F90
      // gives 8080.
      if (state != "0A" || !inodes.count(inode)) continue;
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::string& log_path) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = log_path.empty() ? "/dev/null" : log_path;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that stopping it also stops the workers it forks.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets stop() signal it
  // as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::uint16_t> PeerProcess::listening_port(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    auto ports = listening_ports_of(pid_);
    if (!ports.empty()) return ports.front();
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The successful wait has released the pid, so it is forgotten at once: a later stop() could
      // otherwise signal an unrelated process given the same number.
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace dovevid::testing
