// The desktop clipboard's PNG through the clipboard programs: the program is found on the
// captured PATH and started with posix_spawn, its standard output read as the PNG and its
// standard error kept as the failure text.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "cli/tui/clipboard_image/clipboard_image.hpp"

extern char** environ;

namespace ow::cli::tui::clipboard_image {

namespace {

// A PNG this large is refused rather than read on.
constexpr std::size_t kMaxPngBytes = 256u << 20;

std::string find_on_path(const std::string& path, std::string_view program) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {  // a relative entry would depend on the working directory
      std::string candidate = dir + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

struct ProgramOutput {
  std::vector<std::uint8_t> out;
  std::string err;
  int status = 0;
  bool truncated = false;
};

std::expected<ProgramOutput, std::string> run(const std::string& program, std::vector<std::string> args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(program + ": " + std::strerror(rc));
  }
  ProgramOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 0) {
        if (result.out.size() + static_cast<std::size_t>(n) > kMaxPngBytes) {
          result.truncated = true;
          ::kill(pid, SIGKILL);
          ::close(fds[0].fd);
          fds[0].fd = -1;
          --open_fds;
          continue;
        }
        result.out.insert(result.out.end(), buffer, buffer + n);
      } else if (result.err.size() < 65536) {
        result.err.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

std::map<std::string, std::string> SystemClipboardImageSource::current_environment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

std::expected<RawClipboardImage, std::string> SystemClipboardImageSource::read_image() {
  const auto get = [&](const char* name) {
    const auto it = environment_.find(name);
    return it == environment_.end() ? std::string() : it->second;
  };
  struct Candidate {
    const char* needs;
    const char* program;
    std::vector<std::string> args;
  };
  const Candidate candidates[] = {
      {"WAYLAND_DISPLAY", "wl-paste", {"--no-newline", "--type", "image/png"}},
      {"DISPLAY", "xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}},
  };
  const std::string path = get("PATH");
  for (const Candidate& c : candidates) {
    if (get(c.needs).empty()) continue;
    const std::string found = find_on_path(path, c.program);
    if (found.empty()) continue;
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto output = run(found, std::move(argv));
    if (!output) return std::unexpected(std::move(output.error()));
    if (output->truncated) {
      return std::unexpected("clipboard image is larger than " + std::to_string(kMaxPngBytes) + " bytes");
    }
    const bool ok = WIFEXITED(output->status) && WEXITSTATUS(output->status) == 0;
    if (!ok) {
      std::string text(base::trim_unicode_whitespace(output->err));
      if (!text.empty()) return std::unexpected(std::move(text));
      if (WIFEXITED(output->status)) {
        return std::unexpected(std::string(c.program) + " exited with status " +
                               std::to_string(WEXITSTATUS(output->status)));
      }
      return std::unexpected(std::string(c.program) + " was killed by signal " +
                             std::to_string(WTERMSIG(output->status)));
    }
    if (output->out.empty()) return std::unexpected(std::string("the clipboard holds no image"));
    return decode_png(output->out);
  }
  return std::unexpected(std::string("no clipboard program found for images (install wl-clipboard or xclip)"));
}

}  // namespace ow::cli::tui::clipboard_image
