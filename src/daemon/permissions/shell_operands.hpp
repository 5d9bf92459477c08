// Every word a shell command line hands a program or a redirection, as far as it can be known
// without running anything: quotes removed, braces expanded, a leading "~" and $HOME and $PWD
// expanded, relative words joined onto the directory the line has changed into. The checks
// that keep secret and fenced files out of reach judge each of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::permissions {

struct ShellOperand {
  std::string program;   // last component of the program word; "<" for a redirection target
  std::string text;      // quotes removed, the known variables expanded; other expansions as written
  std::string path;      // `text` made absolute against the directory the line is in, normalised
  bool dynamic = false;  // an expansion other than ~, $HOME and $PWD remains
  bool glob = false;     // an unquoted *, ? or [ that bash would expand
  // For a dynamic word: the spellings its expansions could take that can be told statically
  // (each expansion empty, or its ${x:-word} word), each absolute and normalised.
  std::vector<std::string> candidates;
};

struct ShellOperandContext {
  std::string cwd;    // absolute
  std::optional<std::string> home;
};

// Words of simple commands the parser understands, then (for compound commands and lines it
// cannot parse) the whitespace-separated words of their text, unquoted, marked dynamic when
// they hold "$" or "`". Never fails. A `cd`/`pushd` to a static directory moves the directory
// later relative words are joined onto.
std::vector<ShellOperand> shell_command_operands(std::string_view line, const ShellOperandContext& context);

// `/a/./b/../c` -> `/a/c`; never touches the disk.
std::string normalize_absolute(std::string_view path);

}  // namespace ow::daemon::permissions
