#include "daemon/services/prompt_route.hpp"

#include <fmt/format.h>

#include "core/options/text_quote.hpp"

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

void record_ambiguity(std::vector<PromptError::Ambiguity>& recorded, std::string_view name,
                      const std::vector<core::PluginQualifiedNameV1>& candidates) {
  for (const PromptError::Ambiguity& a : recorded) {
    if (a.name == name) return;
  }
  PromptError::Ambiguity ambiguity{std::string(name), {}};
  for (const core::PluginQualifiedNameV1& c : candidates) ambiguity.candidates.push_back(c.display());
  recorded.push_back(std::move(ambiguity));
}

}  // namespace

std::string_view PromptError::code() const {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownSkillRef>) return "unknown_skill_ref";
        else if constexpr (std::is_same_v<T, UnknownSubagentRef>) return "unknown_subagent_ref";
        else if constexpr (std::is_same_v<T, UnknownModelRef>) return "unknown_model_ref";
        else if constexpr (std::is_same_v<T, FileRefError>) return "file_ref_error";
        else if constexpr (std::is_same_v<T, ImageRequiresVision>) return "image_requires_vision";
        else if constexpr (std::is_same_v<T, ImageTooLarge>) return "image_ref_too_large";
        else if constexpr (std::is_same_v<T, ImageRefCountLimit>) return "too_many_image_refs";
        else if constexpr (std::is_same_v<T, ImageRefAggregateLimit>) return "image_ref_aggregate_limit";
        else if constexpr (std::is_same_v<T, SkillResolution>) return "skill_render_error";
        else if constexpr (std::is_same_v<T, AmbiguousSkillRef>) return "ambiguous_skill_ref";
        else if constexpr (std::is_same_v<T, AmbiguousSubagentRef>) return "ambiguous_subagent_ref";
        else if constexpr (std::is_same_v<T, UnsupportedImageMediaType>) return "unsupported_image_media_type";
        else return "image_too_large";
      },
      v);
}

std::string PromptError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownSkillRef>) {
          return "prompt references unknown skill(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, UnknownSubagentRef>) {
          return "prompt references unknown subagent(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, UnknownModelRef>) {
          return "prompt references unknown model(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, FileRefError>) {
          return fmt::format("file reference '{}' could not be resolved: {}", e.reference, e.message);
        } else if constexpr (std::is_same_v<T, ImageRequiresVision>) {
          return fmt::format(
              "image reference '@{}' requires a vision-capable model; active model '{}' does not support vision",
              e.reference, e.model);
        } else if constexpr (std::is_same_v<T, ImageTooLarge>) {
          return fmt::format("image reference '@{}' is {} bytes, exceeding the {}-byte limit", e.reference, e.size,
                             e.limit);
        } else if constexpr (std::is_same_v<T, ImageRefCountLimit>) {
          return fmt::format("prompt contains {} image references, exceeding the {}-image limit", e.count, e.limit);
        } else if constexpr (std::is_same_v<T, ImageRefAggregateLimit>) {
          return fmt::format("total image reference size is {} bytes, exceeding the {}-byte aggregate limit", e.total,
                             e.limit);
        } else if constexpr (std::is_same_v<T, AmbiguousSkillRef>) {
          return "prompt references ambiguous unqualified skill(s): " + ambiguities_text(e.ambiguities);
        } else if constexpr (std::is_same_v<T, AmbiguousSubagentRef>) {
          return "prompt references ambiguous unqualified subagent(s): " + ambiguities_text(e.ambiguities);
        } else if constexpr (std::is_same_v<T, UnsupportedImageMediaType>) {
          return fmt::format("unsupported pasted image media type '{}'", e.media_type);
        } else if constexpr (std::is_same_v<T, PastedImageTooLarge>) {
          return fmt::format("pasted image {} is {} bytes, exceeding the {}-byte limit", e.index + 1, e.size, e.limit);
        } else {
          // The skill resolver's own text ("skill 'x' failed to render: ...").
          return e.message;
        }
      },
      v);
}

std::optional<PromptError> parse_prompt_reference(std::string_view text, const core::ReferenceCatalogs& catalogs) {
  std::vector<PromptError::Ambiguity> skills;
  std::vector<PromptError::Ambiguity> subagents;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // The name's extent is the converter's, so both read the same reference.
    if (auto prefix = core::typed_reference_prefix(rest)) {
      std::size_t name_end = prefix->prefix.size();
      while (name_end < rest.size() &&
             core::is_typed_reference_name_char_for_kind(prefix->kind, static_cast<unsigned char>(rest[name_end])))
        ++name_end;
      if (name_end > prefix->prefix.size()) {
        const std::string_view name = rest.substr(prefix->prefix.size(), name_end - prefix->prefix.size());
        if (auto kind = core::cataloged_plugin_reference_kind_from_wire(prefix->kind)) {
          const core::PluginNameResolution resolved = core::resolve_cataloged_plugin_reference(*kind, name, catalogs);
          const auto* ambiguous = std::get_if<core::PluginNameResolution::Ambiguous>(&resolved.value);
          if (ambiguous && !ambiguous->candidates.empty()) {
            record_ambiguity(*kind == core::CatalogedPluginReferenceKind::Skill ? skills : subagents, name,
                             ambiguous->candidates);
          }
        }
        pos += name_end;
        continue;
      }
    }
    if (rest.front() == '@' && core::reference_boundary(text, pos)) {
      if (auto file = core::parse_file_reference(rest)) {
        pos += file->consumed;
        continue;
      }
    }
    core::next_code_point(text, pos);
  }
  if (!skills.empty()) return PromptError{PromptError::AmbiguousSkillRef{std::move(skills)}};
  if (!subagents.empty()) return PromptError{PromptError::AmbiguousSubagentRef{std::move(subagents)}};
  return std::nullopt;
}

}  // namespace ow::daemon::services
