#pragma once
// Shared by the Linux implementations (not a facility of its own): small kernel files such as /proc and
// cgroup files report size 0, so they are read until end of file into a fixed bound; more is EOVERFLOW.
#include <cstddef>
#include <string>

#include "platform/files.hpp"

namespace dovevid::platform {

SysResult<std::string> read_proc_file(const std::string& path, std::size_t bound);

}  // namespace dovevid::platform
