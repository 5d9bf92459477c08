#include "core/catalog/desktop_clipboard.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc/child.hpp"

namespace ow::core {

std::string ClipboardFailure::description() const {
  switch (kind) {
    case Kind::ContentNotAvailable:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case Kind::ClipboardNotSupported: return "The selected clipboard is not supported with the current system configuration.";
    case Kind::ClipboardOccupied: return "The native clipboard is not accessible due to being held by another party.";
    case Kind::ConversionFailure:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted to "
             "the appropriate format.";
    case Kind::Unknown: return "Unknown error while interacting with the clipboard: " + platform_description;
  }
  return {};
}

namespace {

ClipboardFailure unknown(std::string text) { return {ClipboardFailure::Kind::Unknown, std::move(text)}; }

std::string find_on_path(const std::string& path, std::string_view program) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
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

class CommandHandle final : public ClipboardHandle {
 public:
  CommandHandle(std::string program, std::vector<std::string> argv) : program_(std::move(program)), argv_(std::move(argv)) {}

  std::expected<void, ClipboardFailure> set_text(std::string_view text) override {
    proc::SpawnOptions options;
    options.program = program_;
    options.arg0 = argv_.front();
    options.args.assign(argv_.begin() + 1, argv_.end());
    options.stdin_mode = proc::Stdio::pipe;
    // The clipboard programs fork a server that keeps the selection; it stays in our group and
    // writes where we do, as before.
    options.stdout_mode = proc::Stdio::inherit;
    options.stderr_mode = proc::Stdio::inherit;
    options.own_process_group = false;
    auto child = proc::spawn(options);
    if (!child) return std::unexpected(unknown(program_ + ": " + std::strerror(child.error().error.code)));
    auto input = child->take_stdin();
    std::string write_error = write_all(input->native_handle(), text);
    input->close();
    auto status = child->wait_blocking();
    if (!write_error.empty()) return std::unexpected(unknown(program_ + ": " + write_error));
    if (!status) return std::unexpected(unknown(program_ + ": " + std::strerror(status.error().code)));
    if (status->success()) return {};
    if (status->code) return std::unexpected(unknown(program_ + " exited with status " + std::to_string(*status->code)));
    return std::unexpected(unknown(program_ + " was killed by signal " + std::to_string(status->signal.value_or(0))));
  }

 private:
  // Writes with SIGPIPE blocked on this thread, so a program that quits early gives EPIPE.
  static std::string write_all(int fd, std::string_view text) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::string error;
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // the pipe end is non-blocking: wait until it drains
          pollfd out{fd, POLLOUT, 0};
          (void)::poll(&out, 1, -1);
          continue;
        }
        error = std::strerror(errno);
        break;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error.empty()) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);   // drop the SIGPIPE we caused
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
  }

  std::string program_;
  std::vector<std::string> argv_;
};

}  // namespace

std::map<std::string, std::string> LinuxCommandClipboard::current_environment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

std::expected<std::unique_ptr<ClipboardHandle>, ClipboardFailure> LinuxCommandClipboard::open() {
  auto get = [&](const char* name) {
    auto it = environment_.find(name);
    return it == environment_.end() ? std::string() : it->second;
  };
  const std::string path = get("PATH");
  struct Candidate {
    const char* needs;
    const char* program;
    std::vector<std::string> args;
  };
  const Candidate candidates[] = {
      {"WAYLAND_DISPLAY", "wl-copy", {"--type", "text/plain;charset=utf-8"}},
      {"DISPLAY", "xclip", {"-selection", "clipboard", "-in"}},
      {"DISPLAY", "xsel", {"--clipboard", "--input"}},
  };
  for (const auto& c : candidates) {
    if (get(c.needs).empty()) continue;
    std::string found = find_on_path(path, c.program);
    if (found.empty()) continue;
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return std::make_unique<CommandHandle>(std::move(found), std::move(argv));
  }
  return std::unexpected(ClipboardFailure{ClipboardFailure::Kind::ClipboardNotSupported, {}});
}

std::expected<void, std::string> copy_text_to_clipboard(SystemClipboard& clipboard, std::string_view text) {
  auto handle = clipboard.open();
  if (!handle) return std::unexpected(handle.error().description());
  auto result = (*handle)->set_text(text);
  handle->reset();   // release before returning, in both outcomes
  if (!result) return std::unexpected(result.error().description());
  return {};
}

std::expected<void, std::string> copy_str_to_clipboard(SystemClipboard& clipboard, std::string_view text) {
  std::string owned(text);
  return copy_text_to_clipboard(clipboard, owned);
}

}  // namespace ow::core
