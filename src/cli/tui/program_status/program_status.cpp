#include "cli/tui/program_status/program_status.hpp"

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

namespace ow::cli::tui {
namespace {

constexpr std::string_view kProgramStatusTarget = "ostrawind_cli::tui::program_status";

ProgramStatusReport blocked(std::string kind, std::string message) {
  return {"blocked", std::move(kind), "ostrawind", std::move(message)};
}

// The first C0, DEL or C1 code point of valid UTF-8 text; bytes of invalid text are taken one
// by one as Latin-1.
std::optional<char32_t> first_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return b;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return next;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ProgramStatusReportError::display() const {
  switch (kind) {
    case Kind::ControlCharacter:
      return "message contains control character U+" + std::to_string(static_cast<std::uint32_t>(character));
    case Kind::MessageTooLong:
      return "message too long";
    case Kind::EncodedMessageTooLong:
      return "encoded message too long";
    case Kind::MalformedPayload:
      return "malformed payload";
  }
  return "malformed payload";
}

ProgramStatusReport derive_program_status(const AppState& state) {
  if (state.pending_interrogative) {
    using T = core::InterrogativeType;
    switch (state.pending_interrogative->type) {
      case T::permission:
      case T::capability:
        return blocked("permission", "permission request");
      case T::confirmation:
      case T::clarification:
        return blocked("question", "waiting for answer");
      case T::plan_handoff:
        return blocked("question", "plan review");
      case T::goal_proposal:
        return blocked("question", "goal approval");
    }
  }
  if (state.interrogative_takeover) return blocked("question", "waiting for answer");
  if (state.prompt_busy || state.local_shell_pending || state.local_shell_pending_alt || state.session_is_working()) {
    return {"working"};
  }
  if (!state.last_turn_outcome) return {"idle"};
  return {*state.last_turn_outcome == TurnOutcomeKind::failed ? "error" : "done"};
}

std::expected<std::string, ProgramStatusReportError> program_status_sequence(const ProgramStatusReport& report) {
  using E = ProgramStatusReportError;
  std::string payload = "state=" + report.state;
  if (report.kind) payload += ":kind=" + *report.kind;
  payload += ":app=" + report.app;
  if (report.message) {
    const std::size_t n = report.message->size();
    if (4 * ((n + 2) / 3) > kProgramStatusBase64Limit) return std::unexpected(E{E::Kind::EncodedMessageTooLong});
    if (n > kProgramStatusMessageLimit) return std::unexpected(E{E::Kind::MessageTooLong});
    if (const std::optional<char32_t> c = first_control(*report.message)) {
      return std::unexpected(E{E::Kind::ControlCharacter, *c});
    }
    payload += ":msg=" + base::base64_encode(*report.message);
  }
  if (payload.size() >= kProgramStatusPayloadLimit) return std::unexpected(E{E::Kind::MalformedPayload});
  std::size_t start = 0;
  while (start <= payload.size()) {
    std::size_t end = payload.find(':', start);
    if (end == std::string::npos) end = payload.size();
    const std::string_view segment = std::string_view(payload).substr(start, end - start);
    if (const std::size_t eq = segment.find('='); eq != std::string_view::npos && eq > kProgramStatusKeyLimit) {
      return std::unexpected(E{E::Kind::MalformedPayload});
    }
    start = end + 1;
  }
  return ::ow::tui::escape::program_status(payload);
}

::ow::tui::IoResult<void> ProgramStatusStderrSink::emit_escape(std::string_view bytes) {
  return ::ow::tui::write_all(fd_, bytes);
}

void ProgramStatusEmitter::observe_report(const ProgramStatusReport& report) {
  auto sequence = program_status_sequence(report);
  if (!sequence) {
    OW_LOG(base::log::Level::warn, kProgramStatusTarget, "program status report rejected at construction",
           {"error", sequence.error().display()});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (last_emitted_ == *sequence) return;
    last_emitted_ = *sequence;
  }
  if (auto emitted = sink_->emit_escape(*sequence); !emitted) {
    OW_LOG(base::log::Level::warn, kProgramStatusTarget, "program status emission failed", {"error", emitted.error().message()});
  }
}

}  // namespace ow::cli::tui
