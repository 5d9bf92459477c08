// Codec of SubagentResultKind: a string read with an `unknown` fallback, and the two schema
// views (a plain enumeration in OpenAPI, a oneOf with descriptions in JSON Schema).
#include <boost/json.hpp>

#include "base/record/schema.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {
namespace {

constexpr std::string_view kNames[] = {"success", "failure", "cancelled", "salvaged", "unknown"};

constexpr std::string_view kSalvaged =
    "The subagent exited with a payload whose declared status the runtime\n"
    "does not recognize (a custom `exit_tool_schema` enum). After the\n"
    "corrective ladder exhausted, the payload was delivered to the parent\n"
    "as a best-effort salvaged result (OW-1371): the structured report is\n"
    "preserved and marked nonconforming, `is_error` stays false, and the\n"
    "job completes as completed-with-concerns rather than errored.";
constexpr std::string_view kUnknown =
    "An unrecognized result kind from a newer daemon. Forward-compatible\n"
    "read fallback: treated as a non-success outcome. This daemon never\n"
    "writes it.";

boost::json::value schema_of(rl::SchemaGen& g) {
  namespace json = boost::json;
  if (g.openapi()) {
    json::array values;
    for (auto n : kNames) values.emplace_back(n);
    return json::object{{"type", "string"}, {"enum", std::move(values)}};
  }
  return json::object{
      {"oneOf", json::array{
                    json::object{{"type", "string"}, {"enum", json::array{"success", "failure", "cancelled"}}},
                    json::object{{"type", "string"}, {"const", "salvaged"}, {"description", kSalvaged}},
                    json::object{{"type", "string"}, {"const", "unknown"}, {"description", kUnknown}},
                }}};
}

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<SubagentResultKind>) {
  static const TextCodecOps ops({
      "SubagentResultKind",
      [](const void* v) { return std::string(kNames[static_cast<int>(*static_cast<const SubagentResultKind*>(v))]); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto& out = *static_cast<SubagentResultKind*>(v);
        out = SubagentResultKind::unknown;
        for (int i = 0; i < 4; ++i)
          if (kNames[i] == text) out = static_cast<SubagentResultKind>(i);
        return std::nullopt;
      },
      &schema_of,
  });
  return ops;
}

}  // namespace ow::core
