// `ostrawind vfs ls|cat`: the shipped `ostrawind://` tree read in the front end, with the tree's
// own listing, reading and error texts. No configuration, no daemon.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli::commands::vfs {

// What the command prints on success; the tree's error display otherwise. Nothing is written
// when the tree fails, so standard output is either complete or empty.
std::expected<std::string, std::string> render(const VfsCommand& command);

CommandOutcome run(const VfsArgs& args);

}  // namespace ow::cli::commands::vfs
