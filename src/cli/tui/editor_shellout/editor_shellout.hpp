// The external editor run: which command, the text in a private temporary file, the editor on
// the terminal the interface shares with it, and the text read back. Everything here blocks;
// it runs on a thread of the blocking pool, never on the render loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::cli::tui::editor_shellout {

// Why an editor round trip failed; `display` is what the interface shows.
struct EditorShelloutError {
  enum class Kind : std::uint8_t { InvalidCommand, TempFile, Unsupported, Spawn, ExitStatus, ReadBack };
  Kind kind = Kind::InvalidCommand;
  std::string program;  // Spawn, ExitStatus
  // The message (InvalidCommand, TempFile, ReadBack), the platform (Unsupported), the start
  // error (Spawn) or the exit status (ExitStatus).
  std::string detail;

  static EditorShelloutError invalid_command(std::string message) { return {Kind::InvalidCommand, {}, std::move(message)}; }
  static EditorShelloutError temp_file(std::string message) { return {Kind::TempFile, {}, std::move(message)}; }
  static EditorShelloutError unsupported(std::string platform) { return {Kind::Unsupported, {}, std::move(platform)}; }
  static EditorShelloutError spawn(std::string program, std::string error) {
    return {Kind::Spawn, std::move(program), std::move(error)};
  }
  static EditorShelloutError exit_status(std::string program, std::string status) {
    return {Kind::ExitStatus, std::move(program), std::move(status)};
  }
  static EditorShelloutError read_back(std::string message) { return {Kind::ReadBack, {}, std::move(message)}; }

  std::string display() const;
  friend bool operator==(const EditorShelloutError&, const EditorShelloutError&) = default;
};

// The text came back changed (exactly as the editor left it), or unchanged.
struct EditorRoundTrip {
  std::optional<std::string> edited;  // none: unchanged
  static EditorRoundTrip unchanged() { return {}; }
  friend bool operator==(const EditorRoundTrip&, const EditorRoundTrip&) = default;
};

// A file created 0600 that is removed when the value is dropped.
class EditorTempFile {
 public:
  // In `directory`, named ostrawind-editor-XXXXXX.md; the error's text on failure.
  static std::expected<EditorTempFile, std::string> create(const std::filesystem::path& directory);
  EditorTempFile(EditorTempFile&& other) noexcept;
  EditorTempFile& operator=(EditorTempFile&& other) noexcept;
  EditorTempFile(const EditorTempFile&) = delete;
  EditorTempFile& operator=(const EditorTempFile&) = delete;
  ~EditorTempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes all of `text`, then closes the descriptor (the flush); each step's error text.
  std::expected<void, std::string> write_all(std::string_view text);
  std::expected<void, std::string> flush();

 private:
  EditorTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

struct PreparedEditorLaunch {
  std::string program;
  std::vector<std::string> args;
  EditorTempFile temp_file;
  std::string prompt_text;
};

// Reads one environment variable; the process's by default.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The variable's value trimmed of white space; none when unset, not UTF-8, or blank.
std::optional<std::string> editor_from_env(const char* name, const EnvLookup& env = process_env);

// The configured command when it is not blank, else VISUAL, else EDITOR, else "vim"; trimmed.
std::string editor_command_text(const std::optional<std::string>& configured, const EnvLookup& env = process_env);
// Split at ASCII white space (space, tab, line feed, form feed, carriage return), empty pieces
// skipped.
std::vector<std::string> split_editor_command(std::string_view command);

// The command and a temporary file in the system's temporary directory holding the text.
std::expected<PreparedEditorLaunch, EditorShelloutError> prepare_editor_launch(
    std::string prompt_text, const std::optional<std::string>& configured, const EnvLookup& env = process_env,
    std::optional<std::filesystem::path> temp_directory = std::nullopt);

// Runs the editor with its arguments and the file's path on the inherited standard streams,
// in the interface's process group, waits for it and reads the file back. A non-zero exit or a
// signal fails even when the file changed; the text is compared byte for byte, never trimmed.
std::expected<EditorRoundTrip, EditorShelloutError> run_editor_and_read_back(const PreparedEditorLaunch& launch);

// "1" for an exit code, "signal 9 (SIGKILL)" for a signal.
std::string exit_status_text(std::optional<int> code, std::optional<int> signal);

}  // namespace ow::cli::tui::editor_shellout
