// For tests of shell tools that kill whole process groups: reads /proc to tell whether a group
// still has a live member.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace ow::daemon::shell_process::testing {

// A killed member that nobody has reaped yet (a zombie) counts as gone: the container's init
// may never reap.
inline bool group_has_live_member(long pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

// Polls every 10 ms, for `tries` polls at most.
inline bool eventually(const std::function<bool()>& condition, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace ow::daemon::shell_process::testing
