#include "daemon/subagent_launch/subagent_input.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json_schema/json_text.hpp"
#include "base/json_schema/tool_input.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/session_finalizer/session_finalizer.hpp"

namespace ow::daemon::subagent {
namespace {

constexpr std::string_view kDescription =
    "Run a configured subagent in a background job. When daemon.max_concurrent_subagents is configured and all slots "
    "are busy, the subagent is queued in reservation order until a slot opens. Optionally fork a prior subagent's "
    "context by passing its job handle as resume_from.";

constexpr std::string_view kSubagentTypeDescription =
    "Name of a configured subagent from the available list (plain text, e.g. \"general-purpose\"). Do not pass XML "
    "tags or reference syntax \u2014 use only the subagent name string. Prefer general-purpose-mini for "
    "straightforward mechanical work; use general-purpose for judgment-heavy work or escalation after a mini attempt.";
constexpr std::string_view kCwdDescription =
    "Optional directory the subagent starts in. Relative paths resolve against your current working directory; "
    "absolute paths are also accepted, as are home-relative paths (bare `~` or `~/...` expanded to `$HOME`). The "
    "directory must exist. Directories outside the project require chdir permission approval, and approving one "
    "also grants read access to that directory for subsequent file tools. When omitted the subagent starts in your "
    "current working directory. The subagent cannot popd above this start directory.";

boost::json::object nullable_text(std::string_view description) {
  return {{"type", boost::json::array{"string", "null"}}, {"description", description}};
}

std::string count_message(std::string_view received) {
  std::string quoted;
  json_schema::append_json_string(quoted, received);
  return fmt::format("count must be an integer in the valid range 1..={} (received {})", kMaxSubagentBatch, quoted);
}

std::optional<std::uint64_t> non_negative_integer(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::expected<std::uint8_t, std::string> batch_size(const boost::json::value* member) {
  if (!member) return std::uint8_t{1};
  std::optional<std::uint64_t> number;
  if (member->is_string()) {
    // A text member is named as given, whatever is wrong with it.
    const std::string_view text = member->get_string();
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    if (!ec) number = non_negative_integer(parsed);
    if (!number || *number < 1 || *number > kMaxSubagentBatch) return std::unexpected(count_message(text));
  } else {
    number = non_negative_integer(*member);
    if (!number) return std::unexpected(count_message(json_schema::to_compact_json(*member)));
  }
  if (*number < 1 || *number > kMaxSubagentBatch) return std::unexpected(count_message(std::to_string(*number)));
  return static_cast<std::uint8_t>(*number);
}

bool blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

std::string with_guidance(std::string text) {
  text.append("\n\n");
  text.append(session_finalizer::kRetryGuidance);
  return text;
}

}  // namespace

boost::json::value subagent_input_schema() {
  boost::json::object properties;
  properties["subagent_type"] = boost::json::object{{"type", "string"}, {"description", kSubagentTypeDescription}};
  properties["prompt"] =
      boost::json::object{{"type", "string"}, {"description", "The task prompt to send to the subagent."}};
  properties["count"] = boost::json::object{
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", kMaxSubagentBatch},
      {"default", 1},
      {"description", "Number of independent subagents to admit atomically (1\u201364)."}};
  properties["model_override"] = nullable_text("Optional configured model reference for this subagent run.");
  properties["cwd"] = nullable_text(kCwdDescription);
  properties["name"] = nullable_text("Optional human-readable name for this subagent instance.");
  properties["resume_from"] = nullable_text("Optional prior subagent job handle to fork from.");
  return boost::json::object{{"type", "object"},
                             {"properties", std::move(properties)},
                             {"required", boost::json::array{"subagent_type", "prompt"}}};
}

core::ToolDefinition subagent_tool_definition() {
  return core::ToolDefinition{std::string(kSubagentToolName), std::string(kDescription), subagent_input_schema(),
                              std::nullopt, core::builtin_tool_examples(kSubagentToolName)};
}

std::expected<ParsedSubagentInput, std::string> parse_subagent_input(const boost::json::value& input) {
  boost::json::value coerced = json_schema::coerce_types_from_schema(subagent_input_schema(), input);
  auto* object = coerced.if_object();
  if (!object) return std::unexpected(std::string(kInvalidSubagentInput));
  std::optional<boost::json::value> count_member;
  if (auto it = object->find("count"); it != object->end()) {
    count_member = it->value();
    object->erase(it);
  }
  auto count = OW_TRY(batch_size(count_member ? &*count_member : nullptr));
  auto read = rl::try_from_value<SubagentInput>(coerced);
  if (!read) return std::unexpected(std::string(kInvalidSubagentInput));
  if (blank(read->subagent_type) || blank(read->prompt)) return std::unexpected(std::string(kInvalidSubagentInput));
  return ParsedSubagentInput{std::move(*read), count};
}

std::expected<std::optional<std::string>, std::string> validate_subagent_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  const std::string_view trimmed = base::trim_unicode_whitespace(*name);
  bool ok = !trimmed.empty() && trimmed.size() <= 64;
  for (char c : trimmed) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) return std::unexpected(std::string(kInvalidSubagentName));
  return std::optional<std::string>(std::string(trimmed));
}

core::ToolOutput subagent_failure_result(std::string_view message) {
  return core::ToolOutput::error(with_guidance(std::string(message)));
}

core::ToolOutput subagent_invalid_input_result(std::string_view prefix, std::string_view message) {
  core::ToolOutput out = core::invalid_tool_input(prefix, kSubagentToolName, message);
  if (auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value)) *text = with_guidance(*text);
  return out;
}

core::ToolOutput subagent_success_result(std::uint8_t count, const std::vector<std::string>& handles,
                                         const std::vector<std::string>& queued) {
  boost::json::object out;
  out["count"] = count;
  boost::json::array all;
  for (const std::string& h : handles) all.emplace_back(h);
  out["handles"] = std::move(all);
  if (!queued.empty()) {
    boost::json::array waiting;
    for (const std::string& h : queued) waiting.emplace_back(h);
    out["queued"] = std::move(waiting);
    out["note"] = kQueuedNote;
  }
  return core::ToolOutput::success(json_schema::to_compact_json(out));
}

}  // namespace ow::daemon::subagent
