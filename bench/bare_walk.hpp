#pragma once
// The bare reference walk of the tree benchmarks: opendir, readdir and lstat, recursing into folders and
// handing every other entry to `on_file`; no checks beyond aborting on an error.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

template <class OnFile>
void bare_walk(const std::string& folder, OnFile on_file) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) std::abort();
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) std::abort();
    if (S_ISDIR(st.st_mode))
      bare_walk(path, on_file);
    else
      on_file(path, st);
  }
  ::closedir(dir);
}
