// The session's coarse status (working, blocked, idle, done, error) as one private OSC 7501
// sequence on standard error, derived from the interface state and written only when it
// changed. While the render loop owns the screen the gate holds it until the frame boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

inline constexpr std::size_t kProgramStatusMessageLimit = 2048;
inline constexpr std::size_t kProgramStatusBase64Limit = 2732;
inline constexpr std::size_t kProgramStatusPayloadLimit = 4088;  // this length or more is refused
inline constexpr std::size_t kProgramStatusKeyLimit = 16;

struct ProgramStatusReport {
  std::string state;  // working, blocked, idle, done, error
  std::optional<std::string> kind;
  std::string app = "ostrawind";
  std::optional<std::string> message;
  friend bool operator==(const ProgramStatusReport&, const ProgramStatusReport&) = default;
};

struct ProgramStatusReportError {
  enum class Kind : std::uint8_t { ControlCharacter, MessageTooLong, EncodedMessageTooLong, MalformedPayload };
  Kind kind = Kind::MalformedPayload;
  char32_t character = 0;
  std::string display() const;
  friend bool operator==(const ProgramStatusReportError&, const ProgramStatusReportError&) = default;
};

ProgramStatusReport derive_program_status(const AppState& state);
std::expected<std::string, ProgramStatusReportError> program_status_sequence(const ProgramStatusReport& report);

// Writes to standard error (or `fd`) and flushes.
class ProgramStatusStderrSink final : public TerminalEscapeSink {
 public:
  explicit ProgramStatusStderrSink(int fd = 2) : fd_(fd) {}
  ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) override;

 private:
  int fd_;
};

class ProgramStatusEmitter {
 public:
  explicit ProgramStatusEmitter(std::shared_ptr<GatedTerminalEscapeSink> sink) : sink_(std::move(sink)) {}

  void observe_projection(const AppState& state) { observe_report(derive_program_status(state)); }
  // De-duplicated against the last sequence handed to the sink, written or not.
  void observe_report(const ProgramStatusReport& report);
  const std::shared_ptr<GatedTerminalEscapeSink>& gate() const noexcept { return sink_; }

 private:
  std::shared_ptr<GatedTerminalEscapeSink> sink_;
  std::mutex mutex_;
  std::optional<std::string> last_emitted_;
};

}  // namespace ow::cli::tui
