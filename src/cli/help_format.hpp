// Our help layout, one for both depths: -h shows the short texts, --help the long ones where
// they exist (long abouts, long option helps, the help texts of possible values). Lines are
// wrapped at 100 columns whatever the terminal, so the output is the same everywhere.
#pragma once

#include <string>

namespace CLI {
class App;
class Option;
}

namespace ow::cli {

class CommandTree;

enum class HelpDepth { short_help, long_help };

// The whole help of `app`, ending in a line feed.
std::string render_help(const CommandTree& tree, const CLI::App& app, HelpDepth depth);

// "Usage: ostrawind new [OPTIONS]" (no line feed).
std::string render_usage(const CommandTree& tree, const CLI::App& app);

// "'--log-dir <LOG_DIR>'", "'--no-attach'", "'<SESSION_ID>'": how messages name an argument.
std::string argument_display(const CommandTree& tree, const CLI::Option& option);

}  // namespace ow::cli
