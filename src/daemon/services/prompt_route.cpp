#include "daemon/services/prompt_route.hpp"

#include <fmt/format.h>

namespace ow::daemon::services {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "review (a:review, b:review); lint (x:lint, y:lint)"
std::string ambiguities_text(const std::vector<PromptError::Ambiguity>& ambiguities) {
  std::string out;
  for (const PromptError::Ambiguity& a : ambiguities) {
    if (!out.empty()) out += "; ";
    out += a.name + " (" + joined(a.candidates) + ")";
  }
  return out;
}

}  // namespace

std::string PromptError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownSkillRef>) {
          return "unknown skill reference: " + joined(e.names);
        } else if constexpr (std::is_same_v<T, UnknownSubagentRef>) {
          return "unknown subagent reference: " + joined(e.names);
        } else if constexpr (std::is_same_v<T, UnknownModelRef>) {
          return "unknown model reference: " + joined(e.names);
        } else if constexpr (std::is_same_v<T, FileRefError>) {
          return fmt::format("file reference @{} failed: {}", e.reference, e.message);
        } else if constexpr (std::is_same_v<T, ImageRequiresVision>) {
          return fmt::format("model {} does not accept images", e.model);
        } else if constexpr (std::is_same_v<T, ImageTooLarge>) {
          return fmt::format("image @{} is {} bytes; the limit is {} bytes", e.reference, e.size, e.limit);
        } else if constexpr (std::is_same_v<T, ImageRefCountLimit>) {
          return fmt::format("prompt references {} images; the limit is {}", e.count, e.limit);
        } else if constexpr (std::is_same_v<T, ImageRefAggregateLimit>) {
          return fmt::format("prompt images total {} bytes; the limit is {} bytes", e.total, e.limit);
        } else if constexpr (std::is_same_v<T, AmbiguousSkillRef>) {
          return "prompt references ambiguous unqualified skill(s): " + ambiguities_text(e.ambiguities);
        } else if constexpr (std::is_same_v<T, AmbiguousSubagentRef>) {
          return "prompt references ambiguous unqualified subagent(s): " + ambiguities_text(e.ambiguities);
        } else {
          return e.message;
        }
      },
      v);
}

}  // namespace ow::daemon::services
