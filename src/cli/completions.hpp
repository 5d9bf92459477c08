// `ostrawind completions <shell>`: a completion script generated from the command tree, then the
// shell's block that completes `--model` values from `ostrawind print models` at completion time.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli {
class CommandTree;
}

namespace ow::cli::completions {

// What a shell needs of one visible command: its path ("ostrawind exec"), visible subcommands,
// visible options and the values of its enumerated positional.
struct CompletionOption {
  std::vector<std::string> shorts;   // "-h"
  std::string long_name;             // "--model"; the first long name only (aliases are old spellings)
  bool takes_value = false;
  std::vector<std::string> values;   // the enumeration, when it has one
  std::string help;
};
struct CompletionNode {
  std::string path;
  std::vector<std::pair<std::string, std::string>> subcommands;   // name, about
  std::vector<CompletionOption> options;
  std::vector<std::string> positional_values;
};

// Every visible command of the tree, depth first in the tree's order; fills the tree first.
std::vector<CompletionNode> completion_nodes(CommandTree& tree);

// The generated part alone, before the edits and the block.
std::string generated_script(CompletionShell shell, const std::vector<CompletionNode>& nodes);
// The generated part edited for the shell, one line feed, and the shell's `--model` block; an
// internal error when the generated part lost the form an edit relies on.
std::expected<std::string, std::string> completion_script(CompletionShell shell, std::string generated);

CommandOutcome run_completions(const CompletionsArgs& args);

}  // namespace ow::cli::completions
