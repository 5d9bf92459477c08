// Outline languages: detection from a file name's extension, and per language the tree-sitter
// grammar, the fixed definition query and the kind label of each capture prefix.
#pragma once

#include <optional>
#include <span>
#include <string_view>

struct TSLanguage;

namespace ow::file_outline {

enum class OutlineLanguage {
  rust, python, typescript, tsx, javascript, jsx, go, c, cpp, java, ruby, bash, elixir, erlang,
  c_sharp, scala, swift, php, lua,
};

// Looks up the text after the last "." (the whole path without one), exactly and
// case-sensitively.
std::optional<OutlineLanguage> detect_language(std::string_view path);

struct KindLabel {
  std::string_view prefix;
  std::string_view label;
};

struct LanguageQuery {
  const TSLanguage* grammar = nullptr;  // null when no grammar is built in
  std::string_view query;
  std::span<const KindLabel> labels;
};

const LanguageQuery& language_query(OutlineLanguage language);

// The kind label of a capture prefix, or "?".
std::string_view kind_label(const LanguageQuery& language, std::string_view prefix);

}  // namespace ow::file_outline
