// Parsing the argument vector with the command tree into `Cli`. CLI11 does the parse; on top of
// it: -h and --help at two depths, `help [COMMAND]...`, one use per single-value option and flag,
// stray words reported by name, and the records filled from what was matched.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/cli_types.hpp"

namespace ow::cli {

// A parse that ends the process: help or version (standard output, status 0), the help of
// `print` without a subcommand (standard error, status 2), or a failure (standard error, 2).
struct ParseStop {
  int status = 0;
  bool to_stderr = false;
  std::string text;        // the output; for a failure the usage line and the hint after the diagnostic
  std::string diagnostic;  // failures only: the parser's message naming the offending word

  // The complete output; "error:" of a failure in bold red when `colour`.
  std::string render(bool colour) const;
};

// `arguments` are the program's arguments after its name.
std::expected<Cli, ParseStop> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace ow::cli
