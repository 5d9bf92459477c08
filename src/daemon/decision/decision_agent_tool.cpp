#include "daemon/decision/decision_agent_tool.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/define.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "core/tool/tool_output.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::decision {

OW_RL_DEFINE(OptionInput,
  record<OptionInput>("OptionInput",
    field<&OptionInput::name>("name"),
    field<&OptionInput::description>("description")))

OW_RL_DEFINE(LevelInput,
  record<LevelInput>("LevelInput",
    field<&LevelInput::name>("name"),
    field<&LevelInput::description>("description"),
    field<&LevelInput::value>("value")))

OW_RL_DEFINE(QuestionInput,
  record<QuestionInput>("QuestionInput",
    field<&QuestionInput::name>("name"),
    field<&QuestionInput::type>("type"),
    field<&QuestionInput::condition>("condition"),
    field<&QuestionInput::prompt>("prompt"),
    field<&QuestionInput::options>("options"),
    field<&QuestionInput::levels>("levels")))

OW_RL_DEFINE(DecisionAgentInput,
  record<DecisionAgentInput>("DecisionAgentInput",
    field<&DecisionAgentInput::input>("input"),
    field<&DecisionAgentInput::questions>("questions"),
    field<&DecisionAgentInput::timeout_seconds>("timeout_seconds")))

namespace {

constexpr std::string_view kName = "decision_agent";
constexpr std::string_view kToolTarget = "ostrawind_daemon::tools::decision_agent";
constexpr std::string_view kCancelled = "decision call cancelled by user before the backend responded";

core::ToolOutput unavailable(std::string reason) {
  return core::tool_error(core::ToolError{core::ToolError::Unavailable{std::move(reason)}});
}

std::string_view hint_of(std::string_view type) {
  if (type == "predicate") return "predicate questions take `condition`";
  if (type == "choice") return "choice questions take `prompt` and `options`";
  return "score questions take `prompt` and `levels`";
}

// The question as a decision question, or the invalid-input message.
std::expected<core::DecisionQuestionV1, std::string> build_question(const QuestionInput& q) {
  auto name = core::DecisionName::make(q.name);
  if (!name) return std::unexpected("question name " + core::debug_quote(q.name) + " is invalid; use [A-Za-z0-9_-], 1-64 bytes");
  const bool predicate = q.type == "predicate", choice = q.type == "choice", score = q.type == "score";
  if (!predicate && !choice && !score)
    return std::unexpected("unknown question type " + core::debug_quote(q.type) +
                           "; expected `predicate`, `choice`, or `score`");
  std::string mixed;
  const auto foreign = [&](bool present, bool taken, std::string_view field) {
    if (!present || taken) return;
    if (!mixed.empty()) mixed += ", ";
    mixed += fmt::format("`{}`", field);
  };
  foreign(q.condition.has_value(), predicate, "condition");
  foreign(q.prompt.has_value(), choice || score, "prompt");
  foreign(q.options.has_value(), choice, "options");
  foreign(q.levels.has_value(), score, "levels");
  if (!mixed.empty())
    return std::unexpected(fmt::format("question {} mixes invalid fields ({}); {}", core::debug_quote(q.name), mixed,
                                       hint_of(q.type)));
  const auto missing = [&](std::string_view field) { return fmt::format("`{}` questions require `{}`", q.type, field); };
  if (predicate) {
    if (!q.condition) return std::unexpected(missing("condition"));
    return core::DecisionQuestionV1{std::move(*name), {core::DecisionQuestionKindV1::Predicate{*q.condition}}};
  }
  if (!q.prompt) return std::unexpected(missing("prompt"));
  if (choice) {
    if (!q.options) return std::unexpected(missing("options"));
    core::DecisionQuestionKindV1::Choice kind{*q.prompt, {}};
    for (const OptionInput& o : *q.options) kind.options.push_back(core::ChoiceOptionV1{o.name, o.description});
    return core::DecisionQuestionV1{std::move(*name), {std::move(kind)}};
  }
  if (!q.levels) return std::unexpected(missing("levels"));
  core::DecisionQuestionKindV1::Score kind{*q.prompt, {}};
  for (const LevelInput& l : *q.levels) kind.levels.push_back(core::ScoreLevelV1{l.name, l.description, l.value});
  return core::DecisionQuestionV1{std::move(*name), {std::move(kind)}};
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

rt::Task<core::ToolDefinition> DecisionAgentTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("input":{"type":"string","minLength":1,"description":"The text to evaluate."},)"
      R"("questions":{"type":"array","minItems":1,"maxItems":16,"description":"1-16 named questions over the input text.",)"
      R"("items":{"type":"object","properties":{)"
      R"("name":{"type":"string","description":"Question id: [A-Za-z0-9_-], 1-64 chars; answers return under this name."},)"
      R"("type":{"type":"string","enum":["predicate","choice","score"],"description":"Question kind."},)"
      R"("condition":{"type":"string","description":"predicate: the yes/no condition to evaluate over the input."},)"
      R"("prompt":{"type":"string","description":"choice/score: what to decide or rate."},)"
      R"("options":{"type":"array","minItems":2,"description":"choice: the mutually exclusive options.",)"
      R"("items":{"type":"object","properties":{"name":{"type":"string"},"description":{"type":"string"}},)"
      R"("required":["name","description"]}},)"
      R"("levels":{"type":"array","minItems":2,"description":"score: ordered levels, strictly increasing `value`.",)"
      R"("items":{"type":"object","properties":{"name":{"type":"string"},"description":{"type":"string"},)"
      R"("value":{"type":"number"}},"required":["name","description","value"]}}},)"
      R"("required":["name","type"]}},)"
      R"("timeout_seconds":{"type":"integer","minimum":1,"maximum":30,"default":10,)"
      R"("description":"Overall invocation budget in seconds."}},)"
      R"("required":["input","questions"],"additionalProperties":false})");
  co_return core::ToolDefinition{std::string(kName),
                                 "Evaluate supplied text with predicate, choice, or score questions using the configured "
                                 "decision model. Results are estimates, not verified facts.",
                                 schema, std::nullopt, core::builtin_tool_examples(kName)};
}

rt::Task<core::ToolOutput> DecisionAgentTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  // Where the call's clock starts when the context carries a budget: the moment the tool runs.
  const auto now = std::chrono::steady_clock::now();
  auto parsed = core::parse_tool_input<DecisionAgentInput>(prefix, kName, input);
  if (!parsed) co_return std::move(parsed.error());
  const std::string text(base::trim_unicode_whitespace(parsed->input));
  if (text.empty()) co_return core::invalid_tool_input(prefix, kName, "`input` must not be empty");
  if (parsed->questions.empty())
    co_return core::invalid_tool_input(prefix, kName, "`questions` must contain at least one question");
  if (parsed->questions.size() > core::kMaxDecisionQuestions)
    co_return core::invalid_tool_input(prefix, kName,
                                       fmt::format("`questions` allows at most {} questions", core::kMaxDecisionQuestions));
  if (parsed->timeout_seconds &&
      (*parsed->timeout_seconds < 1 || *parsed->timeout_seconds > static_cast<std::int64_t>(kDecisionAgentMaxTimeoutSeconds)))
    co_return core::invalid_tool_input(prefix, kName,
                                       fmt::format("`timeout_seconds` must be between 1 and {}", kDecisionAgentMaxTimeoutSeconds));
  std::vector<core::DecisionQuestionV1> questions;
  for (const QuestionInput& q : parsed->questions) {
    auto built = build_question(q);
    if (!built) co_return core::invalid_tool_input(prefix, kName, built.error());
    questions.push_back(std::move(*built));
  }
  const std::size_t question_count = questions.size();
  auto request = core::DecisionRequestV1::make(core::DecisionInputV1{text}, std::move(questions));
  if (!request) co_return core::invalid_tool_input(prefix, kName, "invalid request: " + request.error().display());

  const auto deadline = now + context.deadline.value_or(std::chrono::seconds(kDecisionAgentDefaultTimeoutSeconds));
  const auto left = [&] { return std::max(Budget::zero(), std::chrono::duration_cast<Budget>(deadline - std::chrono::steady_clock::now())); };
  const auto started = std::chrono::steady_clock::now();

  const auto failed = [&](const DecisionFailure& failure) -> core::ToolOutput {
    const std::string code(failure.code.as_str());
    OW_LOG_WARN(kToolTarget, "decision_agent failed", {"code", code}, {"duration_ms", millis_since(started)},
                {"question_count", question_count});
    if (failure.code == core::DecisionErrorCodeV1{core::DecisionErrorCodeV1::Known::deadline_exceeded})
      return core::ToolOutput::error(core::tool_display_name(prefix, kName) + " deadline exceeded: " + failure.message);
    return unavailable("decision backend failure `" + code + "`: " + failure.message);
  };

  const Budget budget = left();
  if (budget == Budget::zero())
    co_return failed(DecisionFailure::of(core::DecisionErrorCodeV1::Known::deadline_exceeded,
                                         "decision_agent invocation deadline expired before the request could be sent"));
  if (context.cancel_signal && context.cancel_signal->is_cancelled()) co_return unavailable(std::string(kCancelled));

  auto job = rt::spawn(runtime_.evaluate(std::move(*request), budget, context.session_id), "decision_agent request");
  rt::AbortOnDrop abort_job(job.abort_handle());
  std::optional<rt::JoinResult<std::expected<core::DecisionResponseV1, DecisionFailure>>> outcome;
  if (context.cancel_signal) {
    auto cancelled = rt::spawn(context.cancel_signal->wait_cancelled(), "decision_agent cancellation");
    rt::AbortOnDrop abort_cancelled(cancelled.abort_handle());
    auto first = co_await rt::select_biased(job.on_join(), cancelled.on_join());
    if (first.index() == 0) {
      outcome = std::move(std::get<0>(first));
    } else {
      const auto grace = std::min<Budget>(left(), kCancellationGrace);
      auto late = co_await rt::select_biased(job.on_join(), rt::on_deadline(rt::current_clock().now() + grace));
      if (late.index() == 1) co_return unavailable(std::string(kCancelled));
      outcome = std::move(std::get<0>(late));
    }
  } else {
    outcome = co_await job.join();
  }
  if (!*outcome)
    co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"decision request task ended without an answer"}});
  auto& answered = **outcome;
  if (!answered) co_return failed(answered.error());

  const core::DecisionResponseV1& response = *answered;
  std::string warnings;
  for (const std::string& w : response.warnings) {
    if (!warnings.empty()) warnings += "; ";
    warnings += w;
  }
  OW_LOG_INFO(kToolTarget, "decision_agent completed", {"instance", response.backend.instance},
              {"provider", response.backend.provider}, {"model", response.backend.model},
              {"question_count", question_count}, {"duration_ms", millis_since(started)}, {"warnings", warnings});
  std::string result;
  try {
    result = boost::json::serialize(response.to_wire_value());
  } catch (const std::exception& e) {
    co_return core::tool_error(
        core::ToolError{core::ToolError::InternalError{std::string("failed to serialize decision response: ") + e.what()}});
  }
  co_return core::ToolOutput::success(std::move(result));
}

}  // namespace ow::daemon::decision
