#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<ReasoningEffort>) {
  static const TextCodecOps ops({
      "ReasoningEffort",
      [](const void* v) { return std::string(static_cast<const ReasoningEffort*>(v)->as_str()); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<ReasoningEffort*>(v) = ReasoningEffort::from_wire(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Provider-facing reasoning-effort label selected for one runtime turn.\n\n"
                             "Configured model capabilities decide which labels are valid. The value stays\n"
                             "string-backed because provider families use model-specific label sets.");
      },
  });
  return ops;
}

}  // namespace ow::core
