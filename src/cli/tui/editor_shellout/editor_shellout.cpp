#include "cli/tui/editor_shellout/editor_shellout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "proc/child.hpp"

namespace ow::cli::tui::editor_shellout {

namespace {

using base::errno_text;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<std::string> trimmed(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string EditorShelloutError::display() const {
  switch (kind) {
    case Kind::InvalidCommand:
    case Kind::TempFile:
    case Kind::ReadBack: return detail;
    case Kind::Unsupported: return "external editor shellout is unsupported on " + detail;
    case Kind::Spawn: return "failed to spawn editor `" + program + "`: " + detail;
    case Kind::ExitStatus: return "editor `" + program + "` exited with status " + detail;
  }
  return detail;
}

std::expected<EditorTempFile, std::string> EditorTempFile::create(const std::filesystem::path& directory) {
  std::string name = (directory / "ostrawind-editor-XXXXXX.md").string();
  // mkstemps creates the file 0600 and opens it exclusively.
  const int fd = ::mkostemps(name.data(), 3, O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return EditorTempFile(std::filesystem::path(name), fd);
}

EditorTempFile::EditorTempFile(EditorTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

EditorTempFile& EditorTempFile::operator=(EditorTempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EditorTempFile::~EditorTempFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> EditorTempFile::write_all(std::string_view text) {
  if (fd_ < 0) return std::unexpected(errno_text(EBADF));
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> EditorTempFile::flush() {
  if (fd_ < 0) return std::unexpected(errno_text(EBADF));
  // Nothing is buffered here; the close reports a deferred write error.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> editor_from_env(const char* name, const EnvLookup& env) {
  std::optional<std::string> value = env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return trimmed(*value);
}

std::string editor_command_text(const std::optional<std::string>& configured, const EnvLookup& env) {
  if (configured) {
    if (auto command = trimmed(*configured)) return *command;
  }
  if (auto visual = editor_from_env("VISUAL", env)) return *visual;
  if (auto editor = editor_from_env("EDITOR", env)) return *editor;
  return "vim";
}

std::vector<std::string> split_editor_command(std::string_view command) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && ascii_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !ascii_space(command[i])) ++i;
    if (i > start) pieces.emplace_back(command.substr(start, i - start));
  }
  return pieces;
}

std::expected<PreparedEditorLaunch, EditorShelloutError> prepare_editor_launch(
    std::string prompt_text, const std::optional<std::string>& configured, const EnvLookup& env,
    std::optional<std::filesystem::path> temp_directory) {
  std::vector<std::string> pieces = split_editor_command(editor_command_text(configured, env));
  if (pieces.empty()) return std::unexpected(EditorShelloutError::invalid_command("empty editor command"));
  std::string program = std::move(pieces.front());
  pieces.erase(pieces.begin());

  std::filesystem::path directory;
  if (temp_directory) {
    directory = *temp_directory;
  } else {
    std::error_code ec;
    directory = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(EditorShelloutError::temp_file(ec.message()));
  }
  auto file = EditorTempFile::create(directory);
  if (!file) return std::unexpected(EditorShelloutError::temp_file(std::move(file.error())));
  const std::string path = file->path().string();
  if (auto written = file->write_all(prompt_text); !written) {
    return std::unexpected(
        EditorShelloutError::temp_file("failed to write prompt to editor temp file " + path + ": " + written.error()));
  }
  if (auto flushed = file->flush(); !flushed) {
    return std::unexpected(
        EditorShelloutError::temp_file("failed to flush editor temp file " + path + ": " + flushed.error()));
  }
  return PreparedEditorLaunch{std::move(program), std::move(pieces), std::move(*file), std::move(prompt_text)};
}

std::string exit_status_text(std::optional<int> code, std::optional<int> signal) {
  if (code) return std::to_string(*code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return "signal " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "unknown";
}

std::expected<EditorRoundTrip, EditorShelloutError> run_editor_and_read_back(const PreparedEditorLaunch& launch) {
  const std::string path = launch.temp_file.path().string();
  proc::SpawnOptions options;
  options.program = launch.program;
  options.args = launch.args;
  options.args.push_back(path);
  options.stdin_mode = proc::Stdio::inherit;
  options.stdout_mode = proc::Stdio::inherit;
  options.stderr_mode = proc::Stdio::inherit;
  // The editor must be in the terminal's foreground group to read it.
  options.own_process_group = false;
  auto child = proc::spawn(options);
  if (!child) return std::unexpected(EditorShelloutError::spawn(launch.program, child.error().error.display()));
  auto status = child->wait_blocking();
  if (!status) return std::unexpected(EditorShelloutError::spawn(launch.program, status.error().display()));
  if (!status->success()) {
    return std::unexpected(EditorShelloutError::exit_status(launch.program, exit_status_text(status->code, status->signal)));
  }

  std::ifstream in(launch.temp_file.path(), std::ios::binary);
  if (!in) {
    return std::unexpected(
        EditorShelloutError::read_back("failed to read edited prompt from " + path + ": " + errno_text(errno)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(
        EditorShelloutError::read_back("failed to read edited prompt from " + path + ": " + errno_text(EIO)));
  }
  std::string text = std::move(buffer).str();
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(EditorShelloutError::read_back("failed to read edited prompt from " + path +
                                                          ": stream did not contain valid UTF-8"));
  }
  if (text == launch.prompt_text) return EditorRoundTrip::unchanged();
  return EditorRoundTrip{std::move(text)};
}

}  // namespace ow::cli::tui::editor_shellout
