#include "daemon/hooks/hook_output.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/text_space.hpp"
#include "base/utf8.hpp"

namespace ow::daemon::hooks {
namespace {

using core::HookOutcome;

enum class Exit2Rule { fire_and_forget, non_blocking, blocked_form };
// How the blocked form is built from exit status 2: the three fields one to one, or one
// "reason" from the first of reason, stdout and stderr.
enum class BlockedShape { three_fields, reason_only };

struct Variant {
  std::string_view tag;
  HookOutcome outcome;
  std::vector<std::string_view> optional_fields;
  bool has_required_message = false;
  bool ignores_extra = false;
};

struct Record {
  std::vector<std::string_view> events;
  std::vector<Variant> variants;
  Exit2Rule exit2 = Exit2Rule::non_blocking;
  BlockedShape shape = BlockedShape::three_fields;
};

Variant error_variant() { return Variant{"error", HookOutcome::error, {}, true, false}; }

const std::vector<Record>& records() {
  static const std::vector<Record> table = [] {
    std::vector<Record> r;
    r.push_back({{"facet_switch", "interrogative_has_closed", "interrogative_wants_open", "post_model_turn",
                  "post_tool_use", "post_tool_use_failure", "subagent_start", "subagent_stop"},
                 {{"acknowledged", HookOutcome::allowed, {}, false, true}, error_variant()},
                 Exit2Rule::fire_and_forget});
    r.push_back({{"notification"},
                 {{"allow", HookOutcome::allowed, {}, false, true},
                  {"suppress", HookOutcome::suppressed, {"reason"}},
                  error_variant()},
                 Exit2Rule::non_blocking});
    r.push_back({{"post_clear"}, {{"allow", HookOutcome::allowed, {"additional_context"}}, error_variant()}});
    r.push_back({{"post_compaction"}, {{"allow", HookOutcome::allowed, {"append_to_output"}}, error_variant()}});
    r.push_back({{"session_start"}, {{"allow", HookOutcome::allowed, {"additional_context"}}, error_variant()}});
    r.push_back({{"pre_tool_use"},
                 {{"allow", HookOutcome::allowed, {}, false, true},
                  {"deny", HookOutcome::blocked, {"reason", "stdout", "stderr"}},
                  error_variant()},
                 Exit2Rule::blocked_form});
    r.push_back({{"pre_model_turn"},
                 {{"proceed", HookOutcome::allowed, {"additional_context"}},
                  {"retry", HookOutcome::blocked, {"reason", "stdout", "stderr"}},
                  error_variant()},
                 Exit2Rule::blocked_form});
    r.push_back({{"pre_compaction"},
                 {{"allow", HookOutcome::allowed, {"prepend_to_prompt"}},
                  {"cancel", HookOutcome::blocked, {"reason"}},
                  {"suppress", HookOutcome::suppressed, {"reason"}},
                  error_variant()},
                 Exit2Rule::blocked_form, BlockedShape::reason_only});
    r.push_back({{"pre_user_prompt"},
                 {{"accept", HookOutcome::allowed, {"additional_context"}},
                  {"reject", HookOutcome::blocked, {"reason"}},
                  error_variant()},
                 Exit2Rule::blocked_form, BlockedShape::reason_only});
    r.push_back({{"stop"},
                 {{"stop", HookOutcome::allowed, {}, false, true},
                  {"continue", HookOutcome::blocked, {"reason", "stdout", "stderr"}},
                  error_variant()},
                 Exit2Rule::blocked_form});
    return r;
  }();
  return table;
}

const Record* record_of(std::string_view event) {
  for (const Record& r : records())
    if (std::ranges::find(r.events, event) != r.events.end()) return &r;
  return nullptr;
}

// Unknown events answer with the shared side-effect record, so nothing reads a missing record.
const Record& record_or_side_effect(std::string_view event) {
  const Record* r = record_of(event);
  return r ? *r : records().front();
}

const Variant* variant_of(const Record& record, std::string_view tag) {
  for (const Variant& v : record.variants)
    if (v.tag == tag) return &v;
  return nullptr;
}

std::string expected_tags(const Record& record) {
  std::string out;
  for (std::size_t i = 0; i < record.variants.size(); ++i) {
    if (i) out += i + 1 == record.variants.size() ? " or " : ", ";
    out += "`" + std::string(record.variants[i].tag) + "`";
  }
  return out;
}

std::optional<boost::json::object> read_value(const Record& record, const boost::json::value& value,
                                              std::string* error) {
  auto fail = [&](std::string text) -> std::optional<boost::json::object> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  const boost::json::object* object = value.if_object();
  if (!object) return fail("invalid type: expected an object tagged by \"outcome\"");
  const boost::json::value* tag = object->if_contains("outcome");
  if (!tag) return fail("missing field `outcome`");
  if (!tag->is_string()) return fail("invalid type for `outcome`: expected a string");
  const Variant* variant = variant_of(record, std::string_view(tag->get_string()));
  if (!variant)
    return fail("unknown variant `" + std::string(tag->get_string()) + "`, expected one of " + expected_tags(record));
  boost::json::object out;
  out["outcome"] = variant->tag;
  if (!variant->ignores_extra) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if (key == "outcome") continue;
      const bool declared = (variant->has_required_message && key == "message") ||
                            std::ranges::find(variant->optional_fields, key) != variant->optional_fields.end();
      if (!declared) return fail("unknown field `" + std::string(key) + "` in variant `" + std::string(variant->tag) + "`");
    }
  }
  if (variant->has_required_message) {
    const boost::json::value* message = object->if_contains("message");
    if (!message) return fail("missing field `message`");
    if (!message->is_string()) return fail("invalid type for `message`: expected a string");
    out["message"] = message->get_string();
  }
  for (std::string_view field : variant->optional_fields) {
    const boost::json::value* v = object->if_contains(field);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fail("invalid type for `" + std::string(field) + "`: expected a string or null");
    out[field] = v->get_string();
  }
  return out;
}

std::optional<std::string> text_member(const boost::json::object& output, std::string_view key) {
  const boost::json::value* v = output.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string_view tag_of(const boost::json::object& output) {
  const boost::json::value* v = output.if_contains("outcome");
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::optional<std::string> counted(std::optional<std::string> text) {
  if (!text || base::trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

boost::json::object exit2_blocked(const Record& record, std::optional<std::string> reason,
                                  std::optional<std::string> stdout_text, std::optional<std::string> stderr_text) {
  const Variant* blocked = nullptr;
  for (const Variant& v : record.variants)
    if (v.outcome == HookOutcome::blocked) blocked = &v;
  boost::json::object out;
  out["outcome"] = blocked->tag;
  if (record.shape == BlockedShape::reason_only) {
    std::optional<std::string> first = reason ? reason : stdout_text ? stdout_text : stderr_text;
    if (first) out["reason"] = *first;
    return out;
  }
  if (reason) out["reason"] = *reason;
  if (stdout_text) out["stdout"] = *stdout_text;
  if (stderr_text) out["stderr"] = *stderr_text;
  return out;
}

}  // namespace

bool has_output_record(std::string_view event) { return record_of(event) != nullptr; }

bool answers_side_effect_output(std::string_view event) { return record_of(event) == &records().front(); }

boost::json::object output_schema(std::string_view event) {
  const Record& record = record_or_side_effect(event);
  boost::json::array variants;
  for (const Variant& v : record.variants) {
    boost::json::object properties;
    boost::json::array required;
    for (std::string_view field : v.optional_fields)
      properties[field] = boost::json::object{{"type", boost::json::array{"string", "null"}}};
    if (v.has_required_message) {
      properties["message"] = boost::json::object{{"type", "string"}};
      required.push_back("message");
    }
    properties["outcome"] = boost::json::object{{"type", "string"}, {"const", v.tag}};
    required.push_back("outcome");
    variants.push_back(boost::json::object{{"type", "object"},
                                           {"properties", std::move(properties)},
                                           {"required", std::move(required)},
                                           {"additionalProperties", false}});
  }
  return boost::json::object{{"oneOf", std::move(variants)}};
}

std::expected<std::string, std::string> builtin_error_output(std::string_view event, std::string_view message) {
  if (!record_of(event)) return std::unexpected("unknown hook event '" + std::string(event) + "'");
  return boost::json::serialize(from_error_message(event, message));
}

bool builtin_event_output_is_valid(std::string_view event, std::string_view bytes) {
  if (!record_of(event)) return false;
  return read_output(event, bytes, nullptr).has_value();
}

bool is_blank_stdout(std::string_view bytes) {
  return base::is_ascii_blank(bytes, " \t\n\f\r");
}

boost::json::object default_output(std::string_view event) {
  boost::json::object out;
  out["outcome"] = record_or_side_effect(event).variants.front().tag;
  return out;
}

boost::json::object from_error_message(std::string_view, std::string_view message) {
  boost::json::object out;
  out["outcome"] = "error";
  out["message"] = message;
  return out;
}

std::optional<boost::json::object> read_output(std::string_view event, std::string_view bytes, std::string* error) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(bytes, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return read_value(record_or_side_effect(event), value, error);
}

boost::json::object parse_stdout(std::string_view event, std::string_view bytes) {
  if (is_blank_stdout(bytes)) return default_output(event);
  std::string error;
  if (auto out = read_output(event, bytes, &error)) return std::move(*out);
  return from_error_message(event, "malformed typed hook stdout: " + error);
}

boost::json::object parse_wasm_output(std::string_view event, std::string_view bytes) {
  std::string error;
  if (auto out = read_output(event, bytes, &error)) return std::move(*out);
  return from_error_message(event, "malformed typed wasm hook output: " + error);
}

boost::json::object from_exit2(std::string_view event, std::string_view stdout_bytes, std::string_view stderr_text) {
  const Record& record = record_or_side_effect(event);
  auto with_stderr = [&](std::string text) {
    if (!stderr_text.empty()) text += ": " + std::string(stderr_text);
    return from_error_message(event, text);
  };
  switch (record.exit2) {
    case Exit2Rule::fire_and_forget: return with_stderr("exit 2 on fire-and-forget event");
    case Exit2Rule::non_blocking: return with_stderr("exit 2 on event without blocking semantics");
    case Exit2Rule::blocked_form: break;
  }
  std::optional<std::string> stderr_part;
  if (!stderr_text.empty()) stderr_part = std::string(stderr_text);
  if (is_blank_stdout(stdout_bytes)) return exit2_blocked(record, std::nullopt, std::nullopt, stderr_part);
  std::optional<boost::json::object> parsed = read_output(event, stdout_bytes, nullptr);
  if (!parsed) return exit2_blocked(record, std::nullopt, base::utf8_lossy(stdout_bytes), stderr_part);
  const HookOutcome outcome = hook_outcome(event, *parsed);
  if (outcome == HookOutcome::blocked) return std::move(*parsed);
  return from_error_message(event, "exit 2 typed hook stdout must map to Blocked, got " + std::string(outcome_name(outcome)));
}

core::HookOutcome hook_outcome(std::string_view event, const boost::json::object& output) {
  const Variant* v = variant_of(record_or_side_effect(event), tag_of(output));
  return v ? v->outcome : HookOutcome::error;
}

std::string_view outcome_name(core::HookOutcome outcome) {
  switch (outcome) {
    case HookOutcome::allowed: return "Allowed";
    case HookOutcome::blocked: return "Blocked";
    case HookOutcome::suppressed: return "Suppressed";
    case HookOutcome::error: return "Error";
  }
  return "Error";
}

std::optional<std::string> additional_context(std::string_view event, const boost::json::object& output) {
  const std::string_view tag = tag_of(output);
  if (event == "session_start" || event == "post_clear")
    return tag == "allow" ? counted(text_member(output, "additional_context")) : std::nullopt;
  if (event == "pre_user_prompt") {
    if (tag == "accept") return counted(text_member(output, "additional_context"));
    if (tag == "reject") return counted(text_member(output, "reason"));
    return std::nullopt;
  }
  if (event == "pre_model_turn") {
    if (tag == "proceed") return counted(text_member(output, "additional_context"));
    if (tag == "retry") return counted(text_member(output, "reason"));
    return std::nullopt;
  }
  if (event == "pre_tool_use") {
    if (tag != "deny") return std::nullopt;
    if (auto r = counted(text_member(output, "reason"))) return r;
    return counted(text_member(output, "stdout"));
  }
  if (event == "stop") {
    if (tag != "continue") return std::nullopt;
    if (auto s = counted(text_member(output, "stdout"))) return s;
    return counted(text_member(output, "reason"));
  }
  if (event == "pre_compaction") {
    if (tag == "allow") return counted(text_member(output, "prepend_to_prompt"));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> error_message(const boost::json::object& output) {
  if (tag_of(output) != "error") return std::nullopt;
  return text_member(output, "message");
}

std::optional<std::string> denial_reason(const boost::json::object& output) {
  if (tag_of(output) != "deny") return std::nullopt;
  if (auto r = text_member(output, "reason")) return r;
  if (auto s = text_member(output, "stdout")) return s;
  return std::string();
}

std::optional<std::string> injection_text(const boost::json::object& output) {
  const std::string_view tag = tag_of(output);
  if (tag != "retry" && tag != "continue") return std::nullopt;
  if (auto s = non_empty(text_member(output, "stdout"))) return s;
  return non_empty(text_member(output, "reason"));
}

std::optional<std::string> rejection_reason(const boost::json::object& output) {
  if (tag_of(output) != "reject") return std::nullopt;
  return counted(text_member(output, "reason"));
}

std::optional<std::string> suppression_reason(const boost::json::object& output) {
  const std::string_view tag = tag_of(output);
  if (tag != "suppress" && tag != "cancel" && tag != "retry" && tag != "continue") return std::nullopt;
  return text_member(output, "reason");
}

}  // namespace ow::daemon::hooks
