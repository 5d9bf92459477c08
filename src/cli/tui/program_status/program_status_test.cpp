#include "cli/tui/program_status/program_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ow::cli::tui {
namespace {

struct Recorder final : TerminalEscapeSink {
  std::vector<std::string> written;
  bool fail = false;
  ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) override {
    if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
    written.emplace_back(bytes);
    return {};
  }
};

std::string osc(std::string_view payload) { return "\x1b]7501;" + std::string(payload) + "\x1b\\"; }

TEST(ProgramStatus, DerivesTheStatusFromTheState) {
  struct Row {
    const char* name;
    std::function<void(AppState&)> setup;
    std::string sequence;
  };
  const std::vector<Row> rows = {
      {"idle", [](AppState&) {}, osc("state=idle:app=ostrawind")},
      {"working", [](AppState& s) { s.prompt_busy = true; }, osc("state=working:app=ostrawind")},
      {"done", [](AppState& s) { s.last_turn_outcome = TurnOutcomeKind::done; }, osc("state=done:app=ostrawind")},
      {"error", [](AppState& s) { s.last_turn_outcome = TurnOutcomeKind::failed; }, osc("state=error:app=ostrawind")},
      {"capability",
       [](AppState& s) {
         s.pending_interrogative.emplace();
         s.pending_interrogative->type = core::InterrogativeType::capability;
       },
       osc("state=blocked:kind=permission:app=ostrawind:msg=cGVybWlzc2lvbiByZXF1ZXN0")},
      {"plan review",
       [](AppState& s) {
         s.pending_interrogative.emplace();
         s.pending_interrogative->type = core::InterrogativeType::plan_handoff;
         s.prompt_busy = true;
       },
       osc("state=blocked:kind=question:app=ostrawind:msg=cGxhbiByZXZpZXc=")},
  };
  for (const Row& row : rows) {
    AppState state;
    row.setup(state);
    const auto sequence = program_status_sequence(derive_program_status(state));
    ASSERT_TRUE(sequence) << row.name;
    EXPECT_EQ(*sequence, row.sequence) << row.name;
  }
}

TEST(ProgramStatus, RefusesOversizedAndControlMessagesAndLongKeys) {
  using K = ProgramStatusReportError::Kind;
  struct Row {
    ProgramStatusReport report;
    K kind;
  };
  const std::vector<Row> rows = {
      {{"blocked", "question", "ostrawind", std::string(2049, 'a')}, K::MessageTooLong},
      {{"blocked", "question", "ostrawind", "a\nb"}, K::ControlCharacter},
      {{"blocked", "question", "ostrawind", "a\u009cb"}, K::ControlCharacter},
      {{"blocked", "question", "a:abcdefghijklmnopq=1", std::nullopt}, K::MalformedPayload},
  };
  for (const Row& row : rows) {
    const auto sequence = program_status_sequence(row.report);
    ASSERT_FALSE(sequence);
    EXPECT_EQ(sequence.error().kind, row.kind);
  }
  EXPECT_TRUE(program_status_sequence({"blocked", "question", "ostrawind", std::string(2048, 'a')}));
}

TEST(ProgramStatusEmitter, WritesOnlyChangesAndDoesNotRetryAFailedStatus) {
  auto recorder = std::make_shared<Recorder>();
  ProgramStatusEmitter emitter(std::make_shared<GatedTerminalEscapeSink>(true, recorder));
  AppState state;
  emitter.observe_projection(state);
  emitter.observe_projection(state);
  state.prompt_busy = true;
  emitter.observe_projection(state);
  state.prompt_busy = false;
  emitter.observe_projection(state);
  EXPECT_EQ(recorder->written.size(), 3u);

  recorder->fail = true;
  state.prompt_busy = true;
  emitter.observe_projection(state);
  recorder->fail = false;
  emitter.observe_projection(state);
  EXPECT_EQ(recorder->written.size(), 3u) << "the failed status is not written again";
  state.prompt_busy = false;
  emitter.observe_projection(state);
  EXPECT_EQ(recorder->written.size(), 4u);

  // A rejected report leaves the memory alone; the next valid status is written.
  emitter.observe_report({"blocked", "question", "ostrawind", std::string(2049, 'a')});
  state.last_turn_outcome = TurnOutcomeKind::done;
  emitter.observe_projection(state);
  EXPECT_EQ(recorder->written.back(), osc("state=done:app=ostrawind"));
}

}  // namespace
}  // namespace ow::cli::tui
