// ask_user_question: the model puts one to four structured questions to the operator and waits
// for the answers. The tool only checks where it may run and what it was given; the session's
// question coordinator opens the prompt and waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "core/wire/ask_user_question.hpp"

namespace ow::daemon::tools {

inline constexpr std::string_view kAskUserQuestionToolName = "ask_user_question";

// The model's input. Unknown keys are ignored here; the published schema refuses them, and the
// framework's schema check enforces that before the tool runs.
struct AskUserQuestionInputQuestion {
  std::string id;   // absent reads as empty, which validation reports
  std::optional<std::string> context;
  std::string question;
  core::AskUserQuestionMode mode = core::AskUserQuestionMode::single_select;
  bool allow_free_text = true;
  std::vector<core::AskUserQuestionOption> options;
  friend bool operator==(const AskUserQuestionInputQuestion&, const AskUserQuestionInputQuestion&) = default;
};
OW_RL_DECLARE(AskUserQuestionInputQuestion);

struct AskUserQuestionInputPayload {
  std::vector<AskUserQuestionInputQuestion> questions;
  friend bool operator==(const AskUserQuestionInputPayload&, const AskUserQuestionInputPayload&) = default;
};
OW_RL_DECLARE(AskUserQuestionInputPayload);

core::AskUserQuestionPayload to_wire_payload(AskUserQuestionInputPayload input);

// Every problem in one pass, joined by "\n- " (at most 32 listed, then a count of the rest);
// nothing when the questions are valid.
std::optional<std::string> validate_ask_user_question_payload(const core::AskUserQuestionPayload& payload);

inline constexpr std::string_view kAutonomousContinuationText =
    "Your question was not displayed to the user because autonomous continuation is enabled for the active goal. "
    "Proceed without a user response. Pick the answer that most completely addresses the goal that's currently in "
    "progress. Do not select partial solutions simply to complete the assigned goal; if a complete solution is not "
    "possible due to external factors, finish all other possible work and then block. Employ a second-opinion "
    "general-purpose agent, with adversarial framing, to validate the situation is actually untenable before "
    "blocking.";

// How recently a human must have handed the session a prompt for a question to be shown while
// the goal may continue on its own.
inline constexpr std::chrono::seconds kHumanPresenceWindow{180};

class AskUserQuestionTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  bool requires_exclusive_batch() const override { return true; }
  bool is_foreground_control_tool() const override { return true; }
};

std::shared_ptr<core::Tool> make_ask_user_question_tool();

}  // namespace ow::daemon::tools
