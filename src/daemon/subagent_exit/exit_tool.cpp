#include "daemon/subagent_exit/exit_tool.hpp"

#include <array>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include "base/json_schema/json_text.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/subagent_exit/exit_reports.hpp"

namespace ow::daemon::subagent {
namespace {

constexpr std::string_view kDescription =
    "Exit the subagent and return your results to the parent. This is the primary communication channel: put the "
    "majority of your useful findings, analysis, and conclusions in the payload. The parent reads this, not your "
    "progress ledger. Must be called by itself in an assistant message; it cannot be batched with other tool calls.";

struct StatusWord {
  std::string_view word;
  ExitKind kind;
};
constexpr std::array<StatusWord, 10> kStatusWords{{
    {"success", ExitKind::success},
    {"ok", ExitKind::success},
    {"done", ExitKind::success},
    {"completed", ExitKind::success},
    {"failure", ExitKind::failure},
    {"failed", ExitKind::failure},
    {"error", ExitKind::failure},
    {"cancelled", ExitKind::cancelled},
    {"canceled", ExitKind::cancelled},
    {"cancel", ExitKind::cancelled},
}};

std::optional<ExitKind> status_kind(std::string_view status) {
  std::string lower(status);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const StatusWord& w : kStatusWords) {
    if (w.word == lower) return w.kind;
  }
  return std::nullopt;
}

// Words a YAML 1.1 reader (PyYAML among them) resolves to a boolean or null when plain.
bool is_reserved_plain_word(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kWords{
      "yes", "Yes", "YES", "no",    "No",    "NO",    "true", "True", "TRUE", "false", "False",
      "FALSE", "on", "On", "ON",    "off",   "Off",   "OFF",  "null", "Null", "NULL",  "~"};
  for (std::string_view w : kWords) {
    if (w == text) return true;
  }
  return false;
}

// Plain only for text no YAML reader takes for anything but that text; everything else is
// written double-quoted, so that a reader gets the same string back.
bool plain_is_safe(std::string_view text) {
  if (text.empty() || is_reserved_plain_word(text)) return false;
  const char first = text.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  if (text.back() == ' ') return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

void emit_text(YAML::Emitter& out, std::string_view text) {
  if (plain_is_safe(text)) {
    out << std::string(text);
  } else {
    out << YAML::DoubleQuoted << std::string(text);
  }
}

// Shortest round-trip digits, always with a "." so that YAML 1.1 readers see a float.
std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".") != std::string::npos || text.find_first_of("ni") != std::string::npos) return text;
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text + ".0";
  std::string out = text.substr(0, e);
  out.append(".0");
  out.append(text.substr(e));
  return out;
}

void emit_value(YAML::Emitter& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out << YAML::Null; break;
    case boost::json::kind::bool_: out << (v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: out << std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out << std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out << float_text(v.get_double()); break;
    case boost::json::kind::string: emit_text(out, std::string_view(v.get_string())); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : a) emit_value(out, item);
      out << YAML::EndSeq;
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& member : o) {
        out << YAML::Key;
        emit_text(out, std::string_view(member.key()));
        out << YAML::Value;
        emit_value(out, member.value());
      }
      out << YAML::EndMap;
      break;
    }
  }
}

std::optional<std::string> yaml_text(const boost::json::value& payload) {
  try {
    YAML::Emitter out;
    emit_value(out, payload);
    if (!out.good()) return std::nullopt;
    return std::string(out.c_str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

core::SubagentResultKind result_kind(ExitKind kind) {
  switch (kind) {
    case ExitKind::success: return core::SubagentResultKind::success;
    case ExitKind::failure: return core::SubagentResultKind::failure;
    case ExitKind::cancelled: return core::SubagentResultKind::cancelled;
  }
  return core::SubagentResultKind::unknown;
}

std::expected<ExitKind, std::string> exit_kind(const boost::json::value& payload) {
  const auto* object = payload.if_object();
  if (!object) return ExitKind::success;
  if (const auto* success = object->if_contains("success"); success && success->is_bool())
    return success->get_bool() ? ExitKind::success : ExitKind::failure;
  const boost::json::value* status = nullptr;
  for (std::string_view key : {"kind", "outcome", "status"}) {
    status = object->if_contains(key);
    if (status) break;
  }
  if (!status || !status->is_string()) return ExitKind::success;
  const std::string_view text = status->get_string();
  if (auto kind = status_kind(text)) return *kind;
  return std::unexpected(
      fmt::format("unrecognized exit status \"{}\". Use the `success` boolean field, or set kind to one of: "
                  "success, failure, cancelled.",
                  text));
}

bool is_recognized_exit_status(std::string_view status) { return status_kind(status).has_value(); }

std::string exit_payload_text(const boost::json::value& payload) {
  if (auto yaml = yaml_text(payload)) return std::move(*yaml);
  try {
    return json_schema::to_pretty_json(payload);
  } catch (const std::exception&) {
  }
  try {
    return boost::json::serialize(payload);
  } catch (const std::exception&) {
  }
  return std::string(kUnserializableExitPayload);
}

std::string salvaged_exit_payload_text(const boost::json::value& payload) {
  std::string out(kSalvagedExitMarker);
  out.push_back('\n');
  out.append(exit_payload_text(payload));
  return out;
}

rt::Task<core::ToolDefinition> ExitTool::definition() const {
  co_return core::ToolDefinition{std::string(kExitToolName), std::string(kDescription), schema_, std::nullopt, {}};
}

rt::Task<core::ToolOutput> ExitTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const core::ToolDefinition own{std::string(kExitToolName), std::string(kDescription), schema_, std::nullopt, {}};
  if (auto refused = core::validate_tool_input_schema(context.tool_name_prefix, own, input))
    co_return std::move(*refused);
  auto kind = exit_kind(input);
  if (!kind) co_return core::invalid_tool_input(context.tool_name_prefix, kExitToolName, kind.error());
  std::string text = exit_payload_text(input);
  if (*kind == ExitKind::failure) record_exit_report(context, text);
  core::ToolOutput out = core::ToolOutput::success(std::move(text));
  out.is_error = *kind != ExitKind::success;
  out.deltas.push_back(core::StateDelta{core::StateDelta::SubagentExitMode{result_kind(*kind)}});
  co_return out;
}

}  // namespace ow::daemon::subagent
