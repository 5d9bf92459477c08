// The desktop clipboard's PNG through the clipboard programs: the program is found on the
// captured PATH and started through proc, its standard output read as the PNG and its
// standard error kept as the failure text.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "cli/tui/clipboard_image/clipboard_image.hpp"
#include "proc/child.hpp"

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
  proc::ExitStatus status;
  bool truncated = false;
};

std::expected<ProgramOutput, std::string> run(const std::string& program, std::vector<std::string> args) {
  proc::SpawnOptions options;
  options.program = program;
  options.arg0 = args.front();
  options.args.assign(args.begin() + 1, args.end());
  options.own_process_group = false;  // it stays in the terminal's group, as a foreground helper
  auto child = proc::spawn(options);
  if (!child) return std::unexpected(program + ": " + std::strerror(child.error().error.code));
  std::optional<proc::PipeReader> streams[2] = {child->take_stdout(), child->take_stderr()};
  ProgramOutput result;
  // A blocking-pool thread with no runtime: poll the pipes' descriptors directly.
  pollfd fds[2] = {{streams[0]->native_handle(), POLLIN, 0}, {streams[1]->native_handle(), POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  const auto close_stream = [&](int i) {
    streams[i]->close();
    fds[i].fd = -1;
    --open_fds;
  };
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close_stream(i);
        continue;
      }
      if (i == 0) {
        if (result.out.size() + static_cast<std::size_t>(n) > kMaxPngBytes) {
          result.truncated = true;
          (void)child->signal(SIGKILL);
          close_stream(0);
          continue;
        }
        result.out.insert(result.out.end(), buffer, buffer + n);
      } else if (result.err.size() < 65536) {
        result.err.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& stream : streams) stream->close();
  auto status = child->wait_blocking();
  if (!status) return std::unexpected(program + ": " + std::strerror(status.error().code));
  result.status = *status;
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
    if (!output->status.success()) {
      std::string text(base::trim_unicode_whitespace(output->err));
      if (!text.empty()) return std::unexpected(std::move(text));
      if (output->status.code) {
        return std::unexpected(std::string(c.program) + " exited with status " + std::to_string(*output->status.code));
      }
      return std::unexpected(std::string(c.program) + " was killed by signal " +
                             std::to_string(output->status.signal.value_or(0)));
    }
    if (output->out.empty()) return std::unexpected(std::string("the clipboard holds no image"));
    return decode_png(output->out);
  }
  return std::unexpected(std::string("no clipboard program found for images (install wl-clipboard or xclip)"));
}

}  // namespace ow::cli::tui::clipboard_image
