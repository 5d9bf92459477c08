// One turn of the tail as the model is shown it after a compaction: project_turn and the
// transcript text of a projected turn.
#include <array>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "compaction_core/tail.hpp"

namespace ow::compaction_core {
namespace {

constexpr std::array<std::string_view, 11> kTargetKeys = {"path",  "url",         "issueIdOrKey", "projectKey",
                                                          "summary", "title",     "description",  "query",
                                                          "command", "pattern",   "name"};

std::string_view status_word(core::ProjectedToolStatus status) {
  switch (status) {
    case core::ProjectedToolStatus::ok: return "(ok)";
    case core::ProjectedToolStatus::failed: return "(failed)";
    case core::ProjectedToolStatus::incomplete: return "(incomplete)";
  }
  return "(incomplete)";
}

}  // namespace

std::string tool_call_target(const boost::json::value& input) {
  const boost::json::object* object = input.if_object();
  if (!object) return {};
  for (std::string_view key : kTargetKeys) {
    const boost::json::value* value = object->if_contains(key);
    if (value && value->is_string()) return shape_tool_target(key, std::string(value->get_string()));
  }
  return {};
}

core::ProjectedTurn project_turn(const TailTurn& turn, std::uint32_t source_epoch) {
  std::unordered_map<std::string_view, bool> failed_by_call;
  for (const TailItem& item : turn.items)
    if (const auto* result = std::get_if<TailItem::ToolResult>(&item.value))
      failed_by_call[result->tool_use_id] = result->is_error;

  core::ProjectedTurn out;
  out.source_epoch = source_epoch;
  out.source_ordinal = turn.source_ordinal;
  out.user_text = turn.user_text;
  for (const TailItem& item : turn.items) {
    if (const auto* text = std::get_if<TailItem::Text>(&item.value)) {
      out.items.push_back(core::ProjectedItem{core::ProjectedItem::Text{text->text}});
    } else if (const auto* call = std::get_if<TailItem::ToolCall>(&item.value)) {
      const auto outcome = failed_by_call.find(call->id);
      const core::ProjectedToolStatus status = outcome == failed_by_call.end() ? core::ProjectedToolStatus::incomplete
                                               : outcome->second              ? core::ProjectedToolStatus::failed
                                                                              : core::ProjectedToolStatus::ok;
      out.items.push_back(core::ProjectedItem{core::ProjectedItem::ToolCall{call->name, tool_call_target(call->input), status}});
    } else if (const auto* note = std::get_if<TailItem::HarnessNote>(&item.value)) {
      out.items.push_back(core::ProjectedItem{core::ProjectedItem::HarnessNote{note->label, note->text}});
    }
  }
  return out;
}

std::string render_projected_turn(const core::ProjectedTurn& turn) {
  std::string out;
  if (!turn.user_text.empty()) append_user_line(out, turn.user_text);
  for (const core::ProjectedItem& item : turn.items) {
    if (const auto* text = std::get_if<core::ProjectedItem::Text>(&item.value)) {
      append_assistant_line(out, text->text);
    } else if (const auto* call = std::get_if<core::ProjectedItem::ToolCall>(&item.value)) {
      append_tool_call_line(out, call->name, call->target, status_word(call->status));
    } else if (const auto* note = std::get_if<core::ProjectedItem::HarnessNote>(&item.value)) {
      append_harness_note_line(out, note->label, note->text);
    }
  }
  return cap_rendered_turn(std::move(out));
}

}  // namespace ow::compaction_core
