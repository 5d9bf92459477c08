#include "cli/tui/state/typeahead_candidates.hpp"

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
#include "cli/tui/prompt_typeahead/active/span.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"
#include "cli/tui/state/todo_projection.hpp"

namespace ow::cli::tui {

namespace {

namespace types = prompt_typeahead::types;
namespace span = prompt_typeahead::span;
using prompt_typeahead::span::quote_if_needed;
using slash_commands::SlashCommandKind;
using slash_commands::SystemAction;

constexpr std::string_view kModelOptionPrefix = "/model-option ";

std::optional<std::string> typed_option_key(std::string_view text) {
  if (!text.starts_with(kModelOptionPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kModelOptionPrefix.size());
  std::size_t end = 0;
  while (end < rest.size()) {
    const auto [c, length] = base::decode_utf8_at(rest, end);
    if (base::is_unicode_whitespace(c)) break;
    end += length;
  }
  return std::string(rest.substr(0, end));
}

void values(std::vector<PromptTypeaheadCandidate>& out, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) out.push_back(PromptTypeaheadCandidate::value(std::string(t)));
}

bool slash_row_listed(const slash_commands::SlashCommandSpec& row, bool feedback_disabled, bool clear_disabled,
                      bool adv_typed) {
  if (row.hidden && !adv_typed) return false;
  if (row.kind.tag == SlashCommandKind::Tag::SystemAction) {
    if (feedback_disabled && row.kind.action() == SystemAction::Feedback) return false;
    if (clear_disabled && row.kind.action() == SystemAction::ClearContext) return false;
  }
  return true;
}

// "unset", then what the option accepts: its values, or true and false for a boolean.
void option_values(std::vector<PromptTypeaheadCandidate>& out, const core::ModelOptionsStateSnapshotV1& options,
                   const std::string& key_text) {
  auto key = core::RequestOptionKey::make(key_text);
  if (!key) return;
  const auto it = std::find_if(options.declarations.begin(), options.declarations.end(), [&](const auto& d) {
    return d.key == *key || std::find(d.key_aliases.begin(), d.key_aliases.end(), *key) != d.key_aliases.end();
  });
  if (it == options.declarations.end()) return;
  out.push_back(PromptTypeaheadCandidate::value("unset"));
  if (it->value_kind == core::RequestOptionValueKind::Boolean) {
    values(out, {"true", "false"});
    return;
  }
  for (const auto& v : it->accepted_values) out.push_back(PromptTypeaheadCandidate::value(v.as_str()));
}

}  // namespace

TypeaheadSources typeahead_sources(const AppState& s, TypeaheadKind kind) {
  TypeaheadSources out;
  out.parsed_catalog = s.parsed_catalog;
  out.available_models = s.available_models;
  out.provider_notices = s.provider_notices;
  out.model_groups = s.model_groups;
  out.available_facets = s.available_facets;
  out.todos = s.todos;
  out.jobs = s.job_picker_key ? std::span<const JobRow>(s.job_picker_rows) : std::span<const JobRow>(s.async_jobs);
  out.available_subagents = s.available_subagents;
  out.available_skills = s.available_skills;
  out.mcp_servers = s.mcp_servers;
  out.available_themes = s.available_themes;
  out.model_options = s.model_options ? &*s.model_options : nullptr;
  out.context_clear_disabled = s.context_clear_disabled;
  if (kind == TypeaheadKind::ModelOptionValue) out.option_key = typed_option_key(s.prompt_input.text());
  return out;
}

bool is_advanced_option_query(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  if (text.size() < 3) return false;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(text[0]) == 'a' && lower(text[1]) == 'd' && lower(text[2]) == 'v';
}

std::vector<PromptTypeaheadCandidate> argument_candidates(TypeaheadKind kind, const TypeaheadSources& src,
                                                          bool adv_typed) {
  std::vector<PromptTypeaheadCandidate> out;
  switch (kind) {
    case TypeaheadKind::Model:
      for (const auto& m : src.available_models) out.push_back(PromptTypeaheadCandidate::value(m.name));
      for (const auto& n : src.provider_notices) {
        out.push_back(PromptTypeaheadCandidate::info("! " + n.provider + " discovery failed: " + n.message));
      }
      break;
    case TypeaheadKind::Facet:
      for (const auto& f : src.available_facets) out.push_back(PromptTypeaheadCandidate::value(f));
      break;
    case TypeaheadKind::Permissions: values(out, {"standard", "autonomous", "bypass", "bypass_plus"}); break;
    case TypeaheadKind::Todo: {
      std::map<std::uint64_t, const core::TodoSnapshot*> by_id;
      for (const auto& t : src.todos) by_id.emplace(t.id, &t);
      for (const auto& p : project_todos(src.todos)) {
        if (const auto it = by_id.find(p.id); it != by_id.end()) out.push_back({span::todo_candidate_label(*it->second)});
      }
      break;
    }
    case TypeaheadKind::Jobs:
      for (const auto& row : src.jobs) out.push_back({span::job_candidate_label(row.job)});
      break;
    case TypeaheadKind::McpServer:
      for (const auto& m : src.mcp_servers) out.push_back(PromptTypeaheadCandidate::value(m.server_name));
      break;
    case TypeaheadKind::McpAction: values(out, {"enable", "disable"}); break;
    case TypeaheadKind::Theme:
      for (const auto& t : src.available_themes) out.push_back({t});
      break;
    case TypeaheadKind::SlashCommand: {
      const bool feedback_off = prompt_typeahead::parse::feedback_disabled();
      for (const auto& row : slash_commands::slash_command_table()) {
        if (slash_row_listed(row, feedback_off, src.context_clear_disabled, adv_typed)) {
          out.push_back(PromptTypeaheadCandidate::slash(row));
        }
      }
      break;
    }
    case TypeaheadKind::Reference:
      out.reserve(src.parsed_catalog.size() + src.available_subagents.size() + src.available_skills.size() +
                  src.available_models.size() + src.model_groups.size());
      for (const auto& path : src.parsed_catalog) out.push_back(PromptTypeaheadCandidate::file(path));
      for (const auto& a : src.available_subagents) out.push_back({span::reference_entry(types::ReferenceKind::Subagent, a)});
      for (const auto& k : src.available_skills) out.push_back({span::reference_entry(types::ReferenceKind::Skill, k)});
      for (const auto& m : src.available_models) out.push_back({span::reference_entry(types::ReferenceKind::Model, m.name)});
      for (const auto& g : src.model_groups) {
        out.push_back({span::reference_entry(types::ReferenceKind::ModelGroup, g.name.as_str())});
      }
      break;
    case TypeaheadKind::ModelOptionKey:
      out.push_back(PromptTypeaheadCandidate::value("status"));
      if (src.model_options) {
        for (const auto& d : src.model_options->declarations) out.push_back(PromptTypeaheadCandidate::value(d.key.as_str()));
      }
      break;
    case TypeaheadKind::ModelOptionValue:
      if (src.model_options && src.option_key) option_values(out, *src.model_options, *src.option_key);
      break;
    case TypeaheadKind::Lsp: values(out, {"status"}); break;
    default: break;
  }
  return out;
}

std::string candidate_insertion_text(const PromptTypeaheadCandidate& candidate) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, types::SlashCommandCandidate>) {
          const std::string name(c.spec->name);
          const auto kind = c.spec->kind;
          const bool plain = kind.tag == SlashCommandKind::Tag::SystemAction && kind.action() != SystemAction::Goal;
          return plain ? name : name + " ";
        } else if constexpr (std::is_same_v<T, types::FileCandidate>) {
          std::string out = "@" + quote_if_needed(c.path);
          if (!c.path.ends_with('/')) out += ' ';
          return out;
        } else if constexpr (std::is_same_v<T, types::ReferenceEntry>) {
          static constexpr std::string_view kPrefixes[] = {"subagent:", "skill:", "model:", "modelgroup:"};
          return "@" + std::string(kPrefixes[static_cast<std::size_t>(c.kind) & 3]) + c.name + " ";
        } else if constexpr (std::is_same_v<T, types::ValueCandidate>) {
          return quote_if_needed(c.text) + " ";
        } else if constexpr (std::is_same_v<T, types::TodoCandidate>) {
          return std::to_string(c.id);
        } else if constexpr (std::is_same_v<T, types::JobCandidate>) {
          return c.handle;
        } else if constexpr (std::is_same_v<T, types::ThemeCandidate>) {
          return quote_if_needed(c.name) + " ";
        } else {
          return std::string();
        }
      },
      candidate.v);
}

std::string typeahead_insertion_text(const AppState& state, const PromptTypeaheadCandidate& candidate) {
  const auto* file = std::get_if<types::FileCandidate>(&candidate.v);
  if (file && state.typeahead_picker_state && state.typeahead_picker_state->browse_directory) {
    return span::reference_insertion(*state.typeahead_picker_state->browse_directory, file->path);
  }
  // The effort chosen in the picker goes with the reference; the reference parser cuts it off.
  if (span::reference_model_name(candidate)) return state.model_candidate_label(candidate) + " ";
  return candidate_insertion_text(candidate);
}

bool typeahead_accept_keeps_open(const AppState& state, const PromptTypeaheadCandidate& candidate) {
  if (const auto* file = std::get_if<types::FileCandidate>(&candidate.v)) return file->path.ends_with('/');
  if (std::holds_alternative<types::ThemeCandidate>(candidate.v)) return false;
  if (const auto* slash = std::get_if<types::SlashCommandCandidate>(&candidate.v)) {
    const auto tag = slash->spec->kind.tag;
    return tag == SlashCommandKind::Tag::ModelOption || tag == SlashCommandKind::Tag::Argument;
  }
  const auto& lines = state.prompt_input.lines();
  const auto cursor = state.prompt_input.cursor();
  const auto parsed = prompt_typeahead::parse::parse_active_typeahead(lines, lines.size(), cursor.row, cursor.col);
  return parsed && parsed->kind == prompt_typeahead::parse::PromptTypeaheadKind::ModelOptionKey &&
         candidate.primary_text() != "status";
}

}  // namespace ow::cli::tui
