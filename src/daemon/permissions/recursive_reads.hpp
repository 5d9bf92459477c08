// The directories a command line reads below, by the program's nature (`rg`, an archiver's
// `tar c DIR`) or its flags (`grep -r`, `diff -r`, `find ... -exec`, `zip -r`): every file under
// such a directory may reach the output, so the checks that keep secret and fenced files out of
// reach judge the whole tree, not only the word that names it. Also the programs that read files
// the line does not name (`xargs cat`, `cpio -o`, `tar -T list`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/shell_operands.hpp"

namespace ow::daemon::permissions {

struct RecursiveRead {
  std::string program;
  // Each directory the program reads below, as its word names it (`path` absolute; a dynamic or
  // glob word keeps those marks). The working directory when the program reads it by default.
  std::vector<ShellOperand> roots;
  bool whole_tree = true;  // false: only each directory's own entries (`diff` without -r)
  // False when a relative root is read from a directory the analysis could not follow.
  bool location_known = true;
  // It also reads files whose names come from where the line does not show: its input or a list file.
  bool names_unknown = false;
};

// Never fails; a word whose flags cannot be told (an expansion) makes a program that recurses
// with some flag count as recursing.
std::vector<RecursiveRead> shell_recursive_reads(std::string_view line, const ShellOperandContext& context);

}  // namespace ow::daemon::permissions
