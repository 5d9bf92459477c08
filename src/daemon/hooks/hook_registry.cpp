#include "daemon/hooks/hook_registry.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <initializer_list>

#include "base/record/decl.hpp"
#include "base/record/schema.hpp"
#include "core/event/event_types.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "daemon/hooks/hook_output.hpp"

namespace ow::daemon::hooks {
namespace {

namespace json = boost::json;

// How one member of an input record is described.
enum class Type { text, optional_text, uint64, uint32, any, ref, ref_array };

struct Member {
  std::string_view name;
  Type type;
  std::string_view ref = {};          // the definition named by `ref` and `ref_array`
  std::string_view description = {};
};

json::object type_schema(const Member& m) {
  json::object s;
  switch (m.type) {
    case Type::text: s["type"] = "string"; break;
    case Type::optional_text: s["type"] = json::array{"string", "null"}; break;
    case Type::uint64: s = {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}; break;
    case Type::uint32: s = {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}; break;
    case Type::any: break;
    case Type::ref: s["$ref"] = "#/$defs/" + std::string(m.ref); break;
    case Type::ref_array:
      s = {{"type", "array"}, {"items", json::object{{"$ref", "#/$defs/" + std::string(m.ref)}}}};
      break;
  }
  if (!m.description.empty()) s["description"] = m.description;
  return s;
}

// An object schema with one property per member; every member but the optional ones required.
json::object record_schema(std::initializer_list<Member> members, std::string_view description = {}) {
  json::object properties;
  json::array required;
  for (const Member& m : members) {
    properties[m.name] = type_schema(m);
    if (m.type != Type::optional_text && m.type != Type::any) required.push_back(json::string(m.name));
  }
  json::object s{{"type", "object"}};
  if (!description.empty()) s["description"] = description;
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  return s;
}

json::object uuid_text() { return {{"type", "string"}, {"format", "uuid"}}; }

json::object tool_failure_kind() {
  auto variant = [](std::string_view kind, std::initializer_list<std::string_view> members) {
    json::object properties{{"kind", json::object{{"type", "string"}, {"const", kind}}}};
    json::array required{"kind"};
    for (std::string_view m : members) {
      properties[m] = json::object{{"type", "string"}};
      required.push_back(json::string(m));
    }
    return json::object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  };
  return {{"oneOf", json::array{variant("hook_denied", {"reason", "blocked_by_hook"}),
                                variant("execution", {"error_message"})}}};
}

json::object close_outcome() {
  auto value = [](std::string_view v, std::string_view description) {
    return json::object{{"type", "string"}, {"const", v}, {"description", description}};
  };
  return {{"description", "How a pending interrogative ended."},
          {"oneOf", json::array{value("answered", "The user answered the interrogative."),
                                value("withdrawn", "Withdrawn without an answer (user cancel, monitor revision, or\n"
                                                   "timeout)."),
                                value("aborted", "Aborted by turn cancellation or daemon shutdown.")}}};
}

// The definitions an input schema may refer to, generated where the type is declared.
json::value definition(std::string_view name) {
  if (name == "PromptId" || name == "CompactionId") return uuid_text();
  if (name == "InterrogativeId" || name == "NotificationId") return json::object{{"type", "string"}};
  if (name == "ToolFailureKind") return tool_failure_kind();
  if (name == "CloseOutcome") return close_outcome();
  if (name == "CompactionReason" || name == "SubagentResultKind") {
    rl::SchemaGen gen(rl::Dialect::json_schema);
    gen.define(name == "CompactionReason" ? ow_rl_ops(rl::tag_t<core::CompactionReason>{})
                                          : ow_rl_ops(rl::tag_t<core::SubagentResultKind>{}));
    for (const auto& [n, s] : gen.definitions())
      if (n == name) return s;
  }
  if (name == "ToolInput")
    return record_schema({{"prompt_id", Type::ref, "PromptId"},
                          {"tool_name", Type::text},
                          {"call_id", Type::text},
                          {"input", Type::any}});
  if (name == "ToolFailureInput")
    return record_schema({{"prompt_id", Type::ref, "PromptId"},
                          {"tool_name", Type::text},
                          {"call_id", Type::text},
                          {"failure", Type::ref, "ToolFailureKind"}});
  if (name == "CompactionInput")
    return record_schema({{"compaction_id", Type::ref, "CompactionId"}, {"reason", Type::ref, "CompactionReason"}});
  if (name == "PromptScopedInput") return record_schema({{"prompt_id", Type::ref, "PromptId"}});
  if (name == "SubagentStartInput")
    return record_schema({{"handle", Type::text},
                          {"subagent_type", Type::text},
                          {"model", Type::text},
                          {"parent_prompt_id", Type::ref, "PromptId"}});
  if (name == "SubagentStopInput")
    return record_schema({{"handle", Type::text},
                          {"job_id", Type::text},
                          {"subagent_type", Type::text},
                          {"result_kind", Type::ref, "SubagentResultKind"},
                          {"message", Type::optional_text},
                          {"result_summary", Type::optional_text}});
  return json::object{};
}

// Adds to `defs` every definition `schema` refers to, and theirs in turn.
void collect_definitions(const json::value& schema, json::object& defs) {
  // `schema` is never a member of `defs`, so inserting below cannot move it.
  if (const json::object* o = schema.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref" && member.value().is_string()) {
        const std::string_view ref = member.value().get_string();
        const std::string name(ref.substr(ref.rfind('/') + 1));
        if (!defs.contains(name)) {
          // Inserting may move the object's members: walk a copy.
          const json::value found = definition(name);
          defs[name] = found;
          collect_definitions(found, defs);
        }
      } else {
        collect_definitions(member.value(), defs);
      }
    }
  } else if (const json::array* a = schema.if_array()) {
    for (const json::value& v : *a) collect_definitions(v, defs);
  }
}

json::value document(json::object root, std::string_view title) {
  root["title"] = title;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  json::object defs;
  collect_definitions(root, defs);
  if (!defs.empty()) root["$defs"] = std::move(defs);
  return root;
}

// The input record of an event: its own record, or one that wraps a shared record.
json::object input_root(std::string_view event) {
  auto wraps = [](std::string_view shared) { return json::object{{"$ref", "#/$defs/" + std::string(shared)}}; };
  if (event == "pre_tool_use" || event == "post_tool_use") return wraps("ToolInput");
  if (event == "post_tool_use_failure") return wraps("ToolFailureInput");
  if (event == "pre_compaction" || event == "post_compaction") return wraps("CompactionInput");
  if (event == "stop" || event == "pre_model_turn" || event == "post_model_turn") return wraps("PromptScopedInput");
  if (event == "subagent_start") return wraps("SubagentStartInput");
  if (event == "subagent_stop") return wraps("SubagentStopInput");
  if (event == "session_start") return record_schema({{"session_id", Type::text}});
  if (event == "notification")
    return record_schema({{"session_id", Type::text},
                          {"prompt_id", Type::ref, "PromptId"},
                          {"count", Type::uint64},
                          {"notification_ids", Type::ref_array, "NotificationId"}});
  if (event == "pre_user_prompt") return record_schema({{"prompt_id", Type::ref, "PromptId"}, {"prompt", Type::text}});
  if (event == "post_clear") return record_schema({{"session_id", Type::text}, {"clear_count", Type::uint32}});
  if (event == "facet_switch")
    return record_schema({{"session_id", Type::text}, {"from_facet", Type::text}, {"to_facet", Type::text}});
  if (event == "interrogative_wants_open")
    return record_schema(
        {{"session_id", Type::text},
         {"prompt_id", Type::ref, "PromptId"},
         {"interrogative_id", Type::ref, "InterrogativeId"},
         {"kind", Type::text, {},
          "The interrogative family: `permission`, `ask_user_question`, or the\n"
          "`InterrogativeType` discriminator of the pending event."},
         {"question", Type::text, {}, "Bounded question text shown to the user."},
         {"subagent_handle", Type::optional_text}},
        "Fired when an answerable interrogative is registered: a permission ask,\n"
        "a question, a plan handoff, a goal confirmation, a facet switch\n"
        "confirmation, or an extension approval. Payload fields name the pending\n"
        "interrogative; `subagent_handle` is present when the request originates\n"
        "inside a subagent.");
  if (event == "interrogative_has_closed")
    return record_schema({{"session_id", Type::text},
                          {"interrogative_id", Type::ref, "InterrogativeId"},
                          {"kind", Type::text, {}, "The interrogative family, matching the open event's `kind`."},
                          {"outcome", Type::ref, "CloseOutcome"},
                          {"subagent_handle", Type::optional_text}},
                         "Fired exactly once per registered interrogative when it leaves the\n"
                         "pending map: answered, withdrawn, or aborted. Every close traces to\n"
                         "exactly one `interrogative_wants_open`.");
  return json::object{{"type", "object"}};
}

struct Row {
  std::string_view name;
  bool prompt_scoped;
  MatcherSubjectKind subject;
};

constexpr Row kRows[] = {
    {"facet_switch", false, MatcherSubjectKind::event_name},
    {"interrogative_has_closed", false, MatcherSubjectKind::event_name},
    {"interrogative_wants_open", true, MatcherSubjectKind::event_name},
    {"notification", true, MatcherSubjectKind::event_name},
    {"post_clear", false, MatcherSubjectKind::event_name},
    {"post_compaction", false, MatcherSubjectKind::event_name},
    {"post_model_turn", true, MatcherSubjectKind::event_name},
    {"post_tool_use", true, MatcherSubjectKind::tool_name},
    {"post_tool_use_failure", true, MatcherSubjectKind::tool_name},
    {"pre_compaction", false, MatcherSubjectKind::event_name},
    {"pre_model_turn", true, MatcherSubjectKind::event_name},
    {"pre_tool_use", true, MatcherSubjectKind::tool_name},
    {"pre_user_prompt", true, MatcherSubjectKind::event_name},
    {"session_start", false, MatcherSubjectKind::event_name},
    {"stop", true, MatcherSubjectKind::event_name},
    {"subagent_start", false, MatcherSubjectKind::subagent_type},
    {"subagent_stop", false, MatcherSubjectKind::subagent_type},
};

}  // namespace

EventRegistry::EventRegistry() {
  static const std::shared_ptr<const Table> empty = std::make_shared<Table>();
  table_ = empty;
}

EventRegistry EventRegistry::with_builtins() {
  static const std::shared_ptr<const Table> built = [] {
    auto table = std::make_shared<Table>();
    for (const Row& row : kRows) {
      EventSpec spec;
      spec.name = row.name;
      spec.blocking = !answers_side_effect_output(row.name);
      spec.prompt_scoped = row.prompt_scoped;
      spec.matcher_subject_kind = row.subject;
      spec.input_schema = document(input_root(row.name), "Input");
      spec.output_schema = document(output_schema(row.name), spec.blocking ? "Output" : "SideEffectOutput");
      table->names.emplace_back(row.name);
      table->specs.emplace_back(std::string(row.name), std::move(spec));
    }
    return table;
  }();
  return EventRegistry(built);
}

bool EventRegistry::contains(std::string_view name) const { return get(name) != nullptr; }

const EventSpec* EventRegistry::get(std::string_view name) const {
  for (const auto& [n, spec] : table_->specs)
    if (n == name) return &spec;
  return nullptr;
}

}  // namespace ow::daemon::hooks
