// What bash makes of one word without running anything: brace expansion, quote removal and
// the static checks the permission analysis asks of words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/shell_syntax.hpp"

namespace ow::daemon::permissions {

// Brace expansion yields at most this many words per simple command.
inline constexpr std::size_t kMaxBraceWords = 256;

struct ExpandedWord {
  std::string text;  // quotes removed, nothing expanded
  bool has_glob = false;  // an unquoted *, ? or [
  bool starts_with_glob = false;  // ... as its first character
  bool has_parameter = false;  // a parameter expansion, quoted or not
};

// The words bash makes of `word` by brace expansion, each with quotes removed; an unquoted
// expansion to nothing drops the word. nullopt past kMaxBraceWords.
std::optional<std::vector<ExpandedWord>> expand_word(const Word& word);

// Quote removal alone: quotes dropped, escapes and $'...' decoded, no expansion.
std::string remove_quotes(const Word& word);

// Decodes the body of $'...' (without the $' and '). Bash stops at a NUL.
std::string decode_ansi_c(std::string_view body);

bool is_static_word(const Word& word);
bool word_has_tilde_prefix(const Word& word);
bool is_plain_fd_duplicate(const Word& word);
bool has_glob_char(std::string_view text);  // *, ?, [ or {

}  // namespace ow::daemon::permissions
