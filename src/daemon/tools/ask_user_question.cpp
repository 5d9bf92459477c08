#include "daemon/tools/ask_user_question.hpp"

#include <set>
#include <utility>

#include <boost/json.hpp>

#include "core/message/text_util.hpp"
#include "core/tool/ask_user_question_outcome.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {

namespace {

using core::ToolOutput;

constexpr std::size_t kMaxQuestions = 4;
constexpr std::size_t kMaxOptions = 3;
constexpr std::size_t kIdLimit = 64;
constexpr std::size_t kQuestionLimit = 512;
constexpr std::size_t kContextLimit = 24576;
constexpr std::size_t kLabelLimit = 80;
constexpr std::size_t kDescriptionLimit = 512;
constexpr std::size_t kJustificationLimit = 512;
constexpr std::size_t kMaxListedProblems = 32;

// Counts every problem, keeps the first few.
class Problems {
 public:
  void add(std::string message) {
    ++total_;
    if (kept_.size() < kMaxListedProblems) kept_.push_back(std::move(message));
  }
  // label + " " + field + " must be non-empty" / " exceeds {limit} characters".
  void check_length(const std::string& label, std::string_view field, std::string_view value, std::size_t limit) {
    if (core::is_blank(value)) {
      add(label + " " + std::string(field) + " must be non-empty");
    } else if (core::char_count(value) > limit) {
      add(label + " " + std::string(field) + " exceeds " + std::to_string(limit) + " characters");
    }
  }
  std::optional<std::string> joined() const {
    if (total_ == 0) return std::nullopt;
    std::string out;
    for (const auto& message : kept_) {
      if (!out.empty()) out += "\n- ";
      out += message;
    }
    if (total_ > kept_.size()) {
      out += "\n- ";
      out += std::to_string(total_ - kept_.size());
      out += " additional validation error(s) not shown";
    }
    return out;
  }

 private:
  std::vector<std::string> kept_;
  std::size_t total_ = 0;
};

const boost::json::value& input_schema() {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","additionalProperties":false,"properties":{"questions":{"type":"array","minItems":1,)"
      R"("maxItems":4,"items":{"type":"object","additionalProperties":false,"properties":{)"
      R"("id":{"type":"string","maxLength":64,"description":"Required non-empty ID for this question, up to 64 )"
      R"(characters. Question IDs must be unique within this call and identify the matching answer."},)"
      R"("context":{"type":"string","maxLength":24576,"description":"Markdown explainer rendered above the )"
      R"(question. The interrogative overlay replaces the conversation view, so this is the only information the )"
      R"(operator sees when deciding — include all relevant background, tradeoffs, constraints, and findings. Lay )"
      R"(it out so the operator can make an informed decision without seeing your reasoning or prior conversation. )"
      R"(Questions without context render in a compact panel that leaves the conversation visible, while )"
      R"(questions with context take over the full window. Almost every question should include one."},)"
      R"("question":{"type":"string","maxLength":512,"description":"Focused question for the operator."},)"
      R"("mode":{"type":"string","enum":["single_select","multi_select","text"],"description":"Each question )"
      R"(requires a non-empty ID that is unique within this call, and each option requires a non-empty ID unique )"
      R"(within its question. single_select allows 0–3 options because a custom free-text answer is always )"
      R"(available; multi_select requires 1–3 options; text is free-form only and takes 0 options."},)"
      R"("allow_free_text":{"type":"boolean","const":true,"default":true,"description":"Must be true; every )"
      R"(question includes a custom answer path, so single_select may have no options."},)"
      R"("options":{"type":"array","maxItems":3,"description":"Options have unique IDs within their question; )"
      R"(IDs may be reused in other questions. Use 0–3 options for single_select, 1–3 for multi_select, and none )"
      R"(for text.","items":{"type":"object","additionalProperties":false,"properties":{)"
      R"("id":{"type":"string","maxLength":64,"description":"Required non-empty ID for this option, up to 64 )"
      R"(characters. Option IDs must be unique within their question; they may be reused in another question."},)"
      R"("label":{"type":"string","maxLength":80},)"
      R"("description":{"type":"string","maxLength":512},)"
      R"("justification":{"type":"string","minLength":1,"maxLength":512,"description":"Optional one to two )"
      R"(specific sentences explaining why a user would choose this option."}},)"
      R"("required":["id","label","description"]}}},"required":["id","question","mode"]}}},)"
      R"("required":["questions"]})");
  return schema;
}

constexpr std::string_view kDescription =
    "Ask the operator one to four structured questions and block until every question is answered. Use this tool "
    "to gather information, not to request permission to take an action. Answers do not grant tool permissions. "
    "Request the intended action through its tool so Ostrawind can apply permissions and ask for approval when "
    "needed. There is no default or fallback: the turn does not proceed until the operator responds, so never "
    "include 'if you don't answer' language. When the prompt appears it takes over the conversation view, so the "
    "operator cannot see prior conversation or your reasoning. The context field on each question must be a "
    "self-contained briefing with all the background, tradeoffs, and constraints needed to make the decision. "
    "Every question allows a custom free-text answer. Use this only when the answer materially changes how you "
    "should proceed. Must be called by itself in an assistant message; it cannot be batched with other tool calls.";

core::ToolError unavailable(std::string message) {
  return core::ToolError{core::ToolError::Unavailable{std::move(message)}};
}

}  // namespace

core::AskUserQuestionPayload to_wire_payload(AskUserQuestionInputPayload input) {
  core::AskUserQuestionPayload out;
  out.questions.reserve(input.questions.size());
  for (auto& q : input.questions) {
    out.questions.push_back(core::AskUserQuestion{std::move(q.id), std::move(q.context), std::move(q.question),
                                                  q.mode, q.allow_free_text, std::move(q.options)});
  }
  return out;
}

std::optional<std::string> validate_ask_user_question_payload(const core::AskUserQuestionPayload& payload) {
  Problems problems;
  if (payload.questions.empty() || payload.questions.size() > kMaxQuestions)
    problems.add("questions length must be 1..=" + std::to_string(kMaxQuestions));
  std::set<std::string> question_ids;
  for (std::size_t i = 0; i < payload.questions.size(); ++i) {
    const core::AskUserQuestion& q = payload.questions[i];
    const bool id_usable = !core::is_blank(q.id) && core::char_count(q.id) <= kIdLimit;
    const std::string label =
        id_usable ? "question " + core::quoted_for_message(q.id) : "question at index " + std::to_string(i);
    if (core::is_blank(q.id)) {
      problems.add(label + " id is required");
    } else {
      problems.check_length(label, "id", q.id, kIdLimit);
    }
    if (!question_ids.insert(q.id).second) problems.add(label + " has a duplicate question id");
    problems.check_length(label, "question", q.question, kQuestionLimit);
    if (q.context) problems.check_length(label, "context", *q.context, kContextLimit);
    if (!q.allow_free_text) problems.add(label + " must allow free text; every question includes a custom answer path");
    if (q.options.size() > kMaxOptions) problems.add(label + " has too many options");
    if (q.mode == core::AskUserQuestionMode::multi_select && q.options.empty())
      problems.add("multi_select " + label + " needs options");
    if (q.mode == core::AskUserQuestionMode::text && !q.options.empty())
      problems.add("text " + label + " must not include options");
    std::set<std::string> option_ids;
    for (std::size_t j = 0; j < q.options.size(); ++j) {
      const core::AskUserQuestionOption& option = q.options[j];
      const std::string option_label = label + " option at index " + std::to_string(j);
      problems.check_length(option_label, "id", option.id, kIdLimit);
      if (!option_ids.insert(option.id).second) problems.add(option_label + " has a duplicate option id");
      problems.check_length(option_label, "label", option.label, kLabelLimit);
      problems.check_length(option_label, "description", option.description, kDescriptionLimit);
      if (option.justification)
        problems.check_length(option_label, "justification", *option.justification, kJustificationLimit);
    }
  }
  return problems.joined();
}

rt::Task<core::ToolDefinition> AskUserQuestionTool::definition() const {
  co_return core::ToolDefinition{std::string(kAskUserQuestionToolName), std::string(kDescription), input_schema(),
                                 std::nullopt, core::builtin_tool_examples(kAskUserQuestionToolName)};
}

rt::Task<ToolOutput> AskUserQuestionTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  const std::string display = core::tool_display_name(prefix, kAskUserQuestionToolName);
  if (!context.in_active_turn) co_return ToolOutput::error(display + " is unavailable outside an active turn");
  if (context.is_subagent) co_return ToolOutput::error(display + " is unavailable in subagent contexts");
  const bool human_recent =
      context.human_presence && context.human_presence->human_admitted_within(kHumanPresenceWindow);
  if (!human_recent && context.autonomous_continuation)
    co_return ToolOutput::success(std::string(kAutonomousContinuationText));

  auto parsed = core::parse_tool_input<AskUserQuestionInputPayload>(prefix, kAskUserQuestionToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  auto payload = std::make_shared<const core::AskUserQuestionPayload>(to_wire_payload(std::move(*parsed)));
  if (auto problems = validate_ask_user_question_payload(*payload))
    co_return core::invalid_tool_input(prefix, kAskUserQuestionToolName, *problems);

  if (!context.ask_user_question)
    co_return core::tool_error(unavailable(display + " is unavailable in this context"));
  core::AskUserQuestionOutcome outcome = co_await context.ask_user_question->ask_user_question(payload);
  if (!outcome.result) co_return core::tool_error(outcome.result.error());
  co_return std::move(*outcome.result);
}

std::shared_ptr<core::Tool> make_ask_user_question_tool() { return std::make_shared<AskUserQuestionTool>(); }

}  // namespace ow::daemon::tools
