#include "cli/tui/prompt_typeahead/active/span.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/ref_converter.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui::prompt_typeahead::span {

std::optional<BrowseSplit> browse_split(std::string_view query) {
  if (!core::is_browse_prefix(query)) return std::nullopt;
  const auto slash = query.rfind('/');
  if (slash == std::string_view::npos) return BrowseSplit{std::string(query) + "/", {}};
  return BrowseSplit{std::string(query.substr(0, slash + 1)), std::string(query.substr(slash + 1))};
}

std::string quote_if_needed(std::string_view text) {
  bool needs = false;
  for (std::size_t i = 0; i < text.size() && !needs;) {
    const auto [c, len] = base::decode_utf8_at(text, i);
    i += len;
    needs = c == '"' || c == '\\' || base::is_unicode_whitespace(c);
  }
  if (!needs) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string reference_insertion(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += name;
  const std::string quoted = quote_if_needed(path);
  return name.ends_with('/') ? fmt::format("@{}", quoted) : fmt::format("@{} ", quoted);
}

std::optional<std::string> slash_alias_hint(const slash_commands::SlashCommandSpec& row) {
  if (row.aliases.empty()) return std::nullopt;
  return fmt::format("also {}", fmt::join(row.aliases, ", "));
}

types::ReferenceEntry reference_entry(types::ReferenceKind kind, std::string_view name) {
  std::string_view prefix = "subagent";
  switch (kind) {
    case types::ReferenceKind::Subagent: prefix = "subagent"; break;
    case types::ReferenceKind::Skill: prefix = "skill"; break;
    case types::ReferenceKind::Model: prefix = "model"; break;
    case types::ReferenceKind::ModelGroup: prefix = "modelgroup"; break;
  }
  return types::ReferenceEntry{kind, std::string(name), fmt::format("{}:{}", prefix, name)};
}

std::optional<std::string_view> reference_model_name(const types::PromptTypeaheadCandidate& candidate) {
  const auto* entry = std::get_if<types::ReferenceEntry>(&candidate.v);
  if (!entry || entry->kind != types::ReferenceKind::Model) return std::nullopt;
  return std::string_view(entry->name);
}

types::JobCandidate job_candidate_label(const core::JobSnapshot& job) {
  std::string_view word = "job";
  if (const auto known = job.kind.known()) {
    if (*known == core::KnownJobKind::Subagent) word = "subagent";
    if (*known == core::KnownJobKind::Shell) word = "shell";
  }
  const std::string_view handle = job.handle;
  std::string_view short_handle = handle;
  if (handle.size() > 8 && base::floor_char_boundary(handle, 8) == 8) short_handle = handle.substr(0, 8);
  return types::JobCandidate{job.handle,
                             fmt::format("{} {} ({})", word, tui_text::sanitize(handle), tui_text::sanitize(short_handle))};
}

types::TodoCandidate todo_candidate_label(const core::TodoSnapshot& todo) {
  return types::TodoCandidate{fmt::format("#{} {}", todo.id, tui_text::sanitize(todo.title)), todo.id};
}

}  // namespace ow::cli::tui::prompt_typeahead::span
