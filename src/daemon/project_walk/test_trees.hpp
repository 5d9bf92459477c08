// For tests and benchmarks that compare the walk with peer programs on real trees: the trees an
// environment variable names, and a shell command's output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::project_walk {

// The existing directories in the colon-separated list of `variable`, canonical.
inline std::vector<std::filesystem::path> trees_from_env(const char* variable) {
  std::vector<std::filesystem::path> trees;
  const char* list = std::getenv(variable);
  std::string_view rest(list == nullptr ? "" : list);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string one(rest.substr(0, colon));
    if (!one.empty() && std::filesystem::is_directory(one)) trees.push_back(std::filesystem::canonical(one));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return trees;
}

// `first`, then the trees `variable` names: the benchmarks' checkout tree plus any outside ones.
inline std::vector<std::filesystem::path> trees_after(std::filesystem::path first, const char* variable) {
  std::vector<std::filesystem::path> trees{std::move(first)};
  for (auto& tree : trees_from_env(variable)) trees.push_back(std::move(tree));
  return trees;
}

inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of `/bin/sh -c command`; none when it cannot run or exits above `max_status`.
inline std::optional<std::string> capture_command(const std::string& command, int max_status = 0) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > max_status) return std::nullopt;
  return out;
}

}  // namespace ow::daemon::project_walk
