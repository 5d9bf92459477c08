// The structured questions of the ask_user_question tool, the operator's replies and the
// result the tool hands back to the model; also the options of a clarification question.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

enum class AskUserQuestionMode { single_select, multi_select, text };
OW_RL_DECLARE(AskUserQuestionMode);

struct AskUserQuestionOption {
  std::string id;   // unique within its question only
  std::string label;
  std::string description;
  std::optional<std::string> justification;
  friend bool operator==(const AskUserQuestionOption&, const AskUserQuestionOption&) = default;
};
OW_RL_DECLARE(AskUserQuestionOption);

struct AskUserQuestion {
  std::string id;
  std::optional<std::string> context;
  std::string question;
  AskUserQuestionMode mode = AskUserQuestionMode::single_select;
  bool allow_free_text = true;
  std::vector<AskUserQuestionOption> options;
  friend bool operator==(const AskUserQuestion&, const AskUserQuestion&) = default;
};
OW_RL_DECLARE(AskUserQuestion);

struct AskUserQuestionPayload {
  std::vector<AskUserQuestion> questions;
  friend bool operator==(const AskUserQuestionPayload&, const AskUserQuestionPayload&) = default;
};
OW_RL_DECLARE(AskUserQuestionPayload);

struct AskUserQuestionReply {
  std::string question_id;
  std::vector<std::string> selected_option_ids;
  std::optional<std::string> free_text;
  friend bool operator==(const AskUserQuestionReply&, const AskUserQuestionReply&) = default;
};
OW_RL_DECLARE(AskUserQuestionReply);

struct AskUserQuestionSelectedOption {
  std::string id;
  std::string label;
  std::optional<std::string> justification;   // the option's description is not carried
  friend bool operator==(const AskUserQuestionSelectedOption&, const AskUserQuestionSelectedOption&) = default;
};
OW_RL_DECLARE(AskUserQuestionSelectedOption);

struct AskUserQuestionResultAnswer {
  std::string question_id;
  std::optional<std::string> context;
  std::string question;
  std::vector<std::string> selected_option_ids;
  std::vector<AskUserQuestionSelectedOption> selected_options;
  std::optional<std::string> free_text;
  friend bool operator==(const AskUserQuestionResultAnswer&, const AskUserQuestionResultAnswer&) = default;
};
OW_RL_DECLARE(AskUserQuestionResultAnswer);

struct ClarificationOption {
  std::string key;   // what a clarification_choice answer sends as `choice`
  std::string label;
  friend bool operator==(const ClarificationOption&, const ClarificationOption&) = default;
};
OW_RL_DECLARE(ClarificationOption);

// Checks a reply batch against its questions; the error is the refusal message
// ("answer_count_mismatch: ...", "duplicate_answer: ...", and so on).
std::expected<void, std::string> check_ask_user_question_replies(const AskUserQuestionPayload& payload,
                                                                 const std::vector<AskUserQuestionReply>& replies);

inline constexpr std::string_view kAskUserQuestionGuidance =
    "These answers provide information only and do not grant tool permissions. Request the intended action "
    "through its tool so Ostrawind can apply permissions and ask for approval when needed.";

// The tool result of accepted answers: {"answers": [...], "guidance": "..."}; replies naming no
// question and selected ids naming no option are left out.
boost::json::value ask_user_question_result(const AskUserQuestionPayload& payload,
                                            const std::vector<AskUserQuestionReply>& replies);

// A text as Rust's debug form shows it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted_for_message(std::string_view text);

}  // namespace ow::core
