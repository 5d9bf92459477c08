// For tests only: real Git repositories built in a temporary tree, fake `jj` and `sl` programs,
// and a PATH that holds exactly the programs a test means to be found.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ow::daemon::source_control::testing {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Standard output of a shell command, or nothing when it fails.
inline std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// `git -C dir ...` with a fixed identity and no user or system configuration.
inline std::optional<std::string> git(const std::filesystem::path& dir, const std::string& args) {
  return capture("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C " + shell_quote(dir.string()) +
                 " -c user.name=Test -c user.email=test@example.invalid -c init.defaultBranch=main " + args);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Replaces whatever is at `path` (never writing through a link) with an executable script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  write_file(path, "#!/bin/bash\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A repository with one commit on `main`.
inline void init_repository(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, "init -q");
  write_file(dir / "README", "hello\n");
  git(dir, "add README");
  git(dir, "commit -q -m first");
}

// Sets PATH for the object's life to `bin`, holding a script that runs the real git, followed
// by `rest` (the basic system directories by default); put back after.
class ProgramPath {
 public:
  explicit ProgramPath(const std::filesystem::path& bin, const std::string& rest = "/usr/bin:/bin") {
    std::filesystem::create_directories(bin);
    const std::optional<std::string> real_git = capture("command -v git");
    if (real_git && !real_git->empty()) {
      write_script(bin / "git", "exec " + shell_quote(real_git->substr(0, real_git->find('\n'))) + " \"$@\"\n");
    }
    if (const char* old = std::getenv("PATH")) saved_ = old;
    const std::string path = rest.empty() ? bin.string() : bin.string() + ":" + rest;
    ::setenv("PATH", path.c_str(), 1);
  }
  ProgramPath(const ProgramPath&) = delete;
  ProgramPath& operator=(const ProgramPath&) = delete;
  ~ProgramPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace ow::daemon::source_control::testing
