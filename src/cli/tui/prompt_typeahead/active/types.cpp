#include "cli/tui/prompt_typeahead/active/types.hpp"

namespace ow::cli::tui::prompt_typeahead::types {

PromptTypeaheadCandidate PromptTypeaheadCandidate::slash(const slash_commands::SlashCommandSpec& spec) {
  SlashCommandCandidate c{&spec, {}};
  if (!spec.aliases.empty()) {
    c.names = std::string(spec.name);
    for (const auto alias : spec.aliases) {
      c.names += ' ';
      c.names += alias;
    }
  }
  return {std::move(c)};
}

PromptTypeaheadCandidate PromptTypeaheadCandidate::file(std::string path) { return {FileCandidate{std::move(path)}}; }
PromptTypeaheadCandidate PromptTypeaheadCandidate::value(std::string text) { return {ValueCandidate{std::move(text)}}; }
PromptTypeaheadCandidate PromptTypeaheadCandidate::info(std::string text) { return {InfoCandidate{std::move(text)}}; }

std::string_view PromptTypeaheadCandidate::primary_text() const noexcept {
  switch (tag()) {
    case CandidateTag::SlashCommand: {
      const auto* spec = std::get<SlashCommandCandidate>(v).spec;
      return spec ? spec->name : std::string_view{};
    }
    case CandidateTag::File: return std::get<FileCandidate>(v).path;
    case CandidateTag::Reference: return std::get<ReferenceEntry>(v).label;
    case CandidateTag::Value: return std::get<ValueCandidate>(v).text;
    case CandidateTag::Todo: return std::get<TodoCandidate>(v).label;
    case CandidateTag::Job: return std::get<JobCandidate>(v).label;
    case CandidateTag::Theme: return std::get<ThemeCandidate>(v).name;
    case CandidateTag::Info: return std::get<InfoCandidate>(v).text;
  }
  return {};
}

std::string_view PromptTypeaheadCandidate::match_text() const noexcept {
  if (const auto* slash = std::get_if<SlashCommandCandidate>(&v); slash && !slash->names.empty()) return slash->names;
  return primary_text();
}

}  // namespace ow::cli::tui::prompt_typeahead::types
