#include "daemon/feedback_artifact_service/feedback_export.hpp"

#include <array>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/content/native_compaction.hpp"

namespace ow::daemon::feedback_export {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 5> kNativeMarkers = {
    "native_compaction_boundary_v1", "native_measurement_marker_v1", "native_measurement_observation_v1", "native_",
    "copilot_reasoning_v1"};

json::value withheld(std::string_view reason) {
  json::object o;
  o["type"] = "feedback_export_redaction_v1";
  o["replayable"] = false;
  o["reason"] = reason;
  return o;
}

std::optional<std::string_view> type_of(const json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* type = object->if_contains("type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string_view(type->get_string());
}

const json::value* member(const json::value* value, std::string_view name) {
  if (!value || !value->is_object()) return nullptr;
  return value->get_object().if_contains(name);
}

json::value export_boundary(const json::value& record) {
  const json::value* boundary = member(&record, "boundary");
  if (!boundary) return withheld("invalid_native_boundary_withheld");
  auto parsed = rl::try_from_value<core::NativeCompactionBoundaryV1>(*boundary);
  if (!parsed) return withheld("invalid_native_boundary_withheld");
  json::object o;
  o["type"] = "native_compaction_boundary_export_v1";
  o["replayable"] = false;
  o["boundary"] = rl::to_value(parsed->history_projection());
  o["removed"] = json::array{"continuation", "carriers"};
  return o;
}

std::optional<json::value> redact_transition(const json::value& record) {
  const json::value* entries = member(member(member(&record, "transition"), "carriers"), "entries");
  if (!entries || !entries->is_array()) return std::nullopt;
  for (const json::value& entry : entries->get_array()) {
    const json::value* payload = member(&entry, "payload");
    if (!payload) continue;
    auto type = type_of(*payload);
    if (type == "native_compaction_boundary_v1" || type == "portable_context_transition_v1")
      return withheld("nested_native_manifest_withheld");
  }
  return std::nullopt;
}

bool is_copilot_reasoning(const json::value& block) { return type_of(block) == "copilot_reasoning_v1"; }

bool needs_reasoning_redaction(const json::value& block) {
  if (!is_copilot_reasoning(block)) return false;
  const json::value* record = member(&block, "record");
  return !record || !record->is_object() || record->get_object().contains("payload");
}

std::optional<json::value> redact_assistant(const json::value& message) {
  const json::value* blocks = member(&message, "blocks");
  if (!blocks || !blocks->is_array()) return std::nullopt;
  bool any = false;
  for (const json::value& block : blocks->get_array()) any = any || needs_reasoning_redaction(block);
  if (!any) return std::nullopt;
  json::value copy = message;
  for (json::value& block : copy.get_object()["blocks"].get_array()) {
    if (!is_copilot_reasoning(block)) continue;
    json::object& object = block.get_object();
    json::value* record = object.if_contains("record");
    // json::object::erase moves the last member into the erased one's place.
    if (record && record->is_object())
      record->get_object().erase("payload");
    else
      object["record"] = json::object{};
  }
  return copy;
}

void write_line(std::string& out, const json::value& value) {
  out += json::serialize(value);
  out.push_back('\n');
}

bool holds_marker(std::string_view text) {
  for (std::string_view marker : kNativeMarkers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<json::value> redact_export_record(const json::value& value) {
  auto type = type_of(value);
  if (!type) return std::nullopt;
  if (*type == "native_compaction_boundary_v1") return export_boundary(value);
  if (*type == "portable_context_transition_v1") return redact_transition(value);
  if (*type == "assistant") return redact_assistant(value);
  return std::nullopt;
}

std::string redact_history_for_export(std::string_view log) {
  std::string out;
  out.reserve(log.size() + 256);
  out += kExportManifestLine;
  out.push_back('\n');
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t feed = log.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? log.size() : feed + 1;
    const std::string_view line = log.substr(start, end - start);
    start = end;
    std::string_view stripped = line;
    while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.remove_suffix(1);
    if (stripped.empty()) {
      out += line;
      continue;
    }
    boost::system::error_code ec;
    json::value value = json::parse(stripped, ec);
    if (ec) {
      if (holds_marker(stripped))
        write_line(out, withheld("malformed_native_record_withheld"));
      else
        out += line;
      continue;
    }
    if (json::object* object = value.if_object(); object && object->contains("message")) {
      auto replacement = redact_export_record(object->at("message"));
      if (!replacement) {
        out += line;
        continue;
      }
      object->at("message") = std::move(*replacement);
      write_line(out, value);
      continue;
    }
    auto replacement = redact_export_record(value);
    if (replacement)
      write_line(out, *replacement);
    else
      out += line;
  }
  return out;
}

}  // namespace ow::daemon::feedback_export
