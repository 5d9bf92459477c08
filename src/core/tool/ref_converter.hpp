// At-sign references in prompts and skill bodies ("@src/main.rs", "@skill:review",
// "@m:model(high)") and their conversion into <ostrawind-ref type=".." name=".."/> tags.
// Only references that name something known are converted; the rest stay as typed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/plugin_names.hpp"

namespace ow::core {

bool is_typed_reference_name_char(char32_t c);
// Adds "(" and ")" for the "model" kind (a reasoning suffix such as "(high)").
bool is_typed_reference_name_char_for_kind(std::string_view kind, char32_t c);
// Anything but Unicode white space, '"', '<', '>' and '\'.
bool is_bare_file_reference_char(char32_t c);

struct TypedReferencePrefix {
  std::string_view kind;    // wire name: "subagent", "skill", "model", "model_group"
  std::string_view prefix;  // as matched, e.g. "@s:"
  friend bool operator==(const TypedReferencePrefix&, const TypedReferencePrefix&) = default;
};

std::optional<TypedReferencePrefix> typed_reference_prefix(std::string_view text);

struct FileReference {
  std::string path;
  std::size_t consumed = 0;  // bytes covered, the "@" and any quotes included
  friend bool operator==(const FileReference&, const FileReference&) = default;
};

// `text` starts at the "@".
std::optional<FileReference> parse_file_reference(std::string_view text);
// `text` starts after the opening quote; `consumed` counts from the "@".
std::optional<FileReference> parse_quoted_file_reference(std::string_view text);

// True at 0 or right after a Unicode white-space character; `position` is a character boundary.
bool reference_boundary(std::string_view text, std::size_t position);

std::string escape_xml_attribute(std::string_view text);
// Unicode NFKC (letter case kept).
std::string nfkc_fold_key(std::string_view text);
// Unicode NFKC with case folded (NFKC_Casefold): the key under which two file names that
// differ only in letter case or normal form are the same name.
std::string nfkc_case_fold_key(std::string_view text);
std::string_view strip_model_reasoning_suffix(std::string_view name);
bool is_external_browse_prefix(std::string_view text);
bool is_browse_prefix(std::string_view text);

enum class CatalogedPluginReferenceKind { Skill, Subagent };
std::optional<CatalogedPluginReferenceKind> cataloged_plugin_reference_kind_from_wire(std::string_view kind);

class ReferenceCatalogs {
 public:
  using Set = std::unordered_set<std::string>;

  ReferenceCatalogs(Set files, Set skills, Set subagents, Set models, std::unordered_set<PluginNameV1> plugins);
  ReferenceCatalogs(ReferenceCatalogs&&) noexcept;
  ReferenceCatalogs& operator=(ReferenceCatalogs&&) noexcept;
  ~ReferenceCatalogs();

  ReferenceCatalogs with_model_groups(const std::vector<std::string>& names) &&;

  // Whether a file reference with this path names a known file or directory. Paths outside the
  // project ("../", "/", "~/") are always accepted here; the caller vets them.
  bool resolves_file(std::string_view path) const;

  const Set& files() const { return files_; }
  const Set& skills() const { return skills_; }
  const Set& subagents() const { return subagents_; }
  const Set& models() const { return models_; }
  const Set& model_groups() const { return model_groups_; }
  const std::unordered_set<PluginNameV1>& plugins() const { return plugins_; }

 private:
  struct FoldedIndex;
  const FoldedIndex& folded_index() const;

  Set files_;
  Set skills_;
  Set subagents_;
  Set models_;
  Set model_groups_;
  std::unordered_set<PluginNameV1> plugins_;
  std::unique_ptr<FoldedIndex> folded_;  // built once, on the first lookup that needs it
};

// Resolves a skill or sub-agent name against the catalogs and the active plugins;
// `Unqualified` means "not plugin-qualified", carrying the name as given.
PluginNameResolution resolve_cataloged_plugin_reference(CatalogedPluginReferenceKind kind, std::string_view name,
                                                        const ReferenceCatalogs& catalogs);

// Without catalogs every syntactically valid reference is converted.
std::string resolve_typed_references(std::string_view text, const ReferenceCatalogs* catalogs);

}  // namespace ow::core
