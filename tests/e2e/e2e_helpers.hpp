// Small helpers the whole-program tests share: whole files read and written, text counted and
// split into lines, a regular expression for a literal text, whether curl is installed, and the
// offline scripted provider's configuration with a test's own rules, the fake Chat Completions
// server started, and stopping a process.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ow::e2e {

// In blocks: a character at a time, an installed executable of some 80 MB took most of a second.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

// Creates the parent directories first.
inline void spit(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// How often `part` occurs in `text`, overlapping occurrences included.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text's non-empty lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every line of the text, empty ones included.
inline std::vector<std::string> all_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A pattern that matches `text` as written.
inline std::regex literal(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(std::regex_replace(std::string(text), special, R"(\$&)"));
}

inline bool have_curl() { return std::system("curl --version >/dev/null 2>&1") == 0; }
inline bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// The offline scripted provider with `rules` (each line "        - {matcher: ..., response: ...}"),
// the answer to everything else (`fallback`), the model `tiny`, then `extra` at the top level.
// Ends a process this test started: SIGTERM, up to 5 s, then SIGKILL. As the subreaper the test
// may be its parent: it is reaped, or it would stay a zombie that kill() still finds.
inline void stop_process(pid_t pid) {
  using namespace std::chrono_literals;
  if (pid <= 0 || ::kill(pid, 0) != 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250 && ::waitpid(pid, nullptr, WNOHANG) != pid && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

inline std::string scripted_config(std::string_view rules, std::string_view extra = {},
                                   std::string_view fallback = "error") {
  std::string out =
      "providers:\n"
      "  scripted:\n"
      "    kind: {type: custom_open_ai_compatible}\n"
      "    protocol: test\n"
      "    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: no_auth}\n"
      "    test:\n";
  if (!rules.empty()) out.append("      rules:\n").append(rules);
  out.append("      default: ").append(fallback).append("\n");
  out.append(
      "models:\n"
      "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n");
  return out.append(extra);
}

// Starts tests/e2e/fake_chat_completions.py, which writes its port to `port_file`, each request
// body under `records` and answers from `rules` (empty: its default answer), with `env` set
// for the server alone. Waits up to 30 s for the port; the caller checks it and stops the pid.
inline pid_t start_fake_chat_completions(const std::filesystem::path& port_file, const std::filesystem::path& records,
                                         const std::filesystem::path& rules = {},
                                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::filesystem::create_directories(records);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
    if (rules.empty()) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), records.c_str(),
              static_cast<char*>(nullptr));
    } else {
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), records.c_str(), rules.c_str(),
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  for (int i = 0; i < 1500 && slurp(port_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

}  // namespace ow::e2e
