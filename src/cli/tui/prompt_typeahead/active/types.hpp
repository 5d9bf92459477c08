// The candidates a prompt typeahead offers: eight alternatives, each with one primary text
// (its label) and a match text. Only the slash-command row carries a match text of its own
// (its name and aliases), built once with the candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/tui/slash_commands/table/command_table.hpp"

namespace ow::cli::tui::prompt_typeahead::types {

struct SlashCommandCandidate {
  const slash_commands::SlashCommandSpec* spec = nullptr;  // a row of the static table
  std::string names;  // the name and every alias, one space apart; empty without aliases
  friend bool operator==(const SlashCommandCandidate&, const SlashCommandCandidate&) = default;
};
struct FileCandidate {
  std::string path;
  friend bool operator==(const FileCandidate&, const FileCandidate&) = default;
};
enum class ReferenceKind : std::uint8_t { Subagent = 0, Skill = 1, Model = 2, ModelGroup = 3 };
struct ReferenceEntry {
  ReferenceKind kind = ReferenceKind::Subagent;
  std::string name;
  std::string label;  // "subagent:{}", "skill:{}", "model:{}" or "modelgroup:{}"
  friend bool operator==(const ReferenceEntry&, const ReferenceEntry&) = default;
};
struct ValueCandidate {
  std::string text;
  friend bool operator==(const ValueCandidate&, const ValueCandidate&) = default;
};
struct TodoCandidate {
  std::string label;
  std::uint64_t id = 0;
  friend bool operator==(const TodoCandidate&, const TodoCandidate&) = default;
};
struct JobCandidate {
  std::string handle;
  std::string label;
  friend bool operator==(const JobCandidate&, const JobCandidate&) = default;
};
struct ThemeCandidate {
  std::string name;
  bool from_user_directory = false;
  friend bool operator==(const ThemeCandidate&, const ThemeCandidate&) = default;
};
// A row that cannot be accepted (a failed model discovery).
struct InfoCandidate {
  std::string text;
  friend bool operator==(const InfoCandidate&, const InfoCandidate&) = default;
};

enum class CandidateTag : std::uint8_t {
  SlashCommand = 0, File = 1, Reference = 2, Value = 3, Todo = 4, Job = 5, Theme = 6, Info = 7,
};

// The variant's alternatives are in tag order.
struct PromptTypeaheadCandidate {
  std::variant<SlashCommandCandidate, FileCandidate, ReferenceEntry, ValueCandidate, TodoCandidate, JobCandidate,
               ThemeCandidate, InfoCandidate>
      v;

  static PromptTypeaheadCandidate slash(const slash_commands::SlashCommandSpec& spec);
  static PromptTypeaheadCandidate file(std::string path);
  static PromptTypeaheadCandidate value(std::string text);
  static PromptTypeaheadCandidate info(std::string text);

  CandidateTag tag() const noexcept { return static_cast<CandidateTag>(v.index()); }
  bool is_informational() const noexcept { return tag() == CandidateTag::Info; }
  // The label.
  std::string_view primary_text() const noexcept;
  // What the query is matched against: the slash command's name with its aliases, else the
  // label. Borrowed from the candidate.
  std::string_view match_text() const noexcept;
  friend bool operator==(const PromptTypeaheadCandidate&, const PromptTypeaheadCandidate&) = default;
};

}  // namespace ow::cli::tui::prompt_typeahead::types
