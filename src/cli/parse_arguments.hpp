// One way every subcommand reads its arguments with CLI11: help goes to standard output with
// status 0, a parse error to standard error with the diagnostic, the usage and status 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace ow::cli {

struct ParseStop {
  int exit_status = 0;
  std::string output;
};

// Nothing when `app` took the arguments (those after the subcommand's name).
inline std::optional<ParseStop> parse_arguments(CLI::App& app, const std::vector<std::string>& arguments) {
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());   // CLI11 pops from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseStop{0, app.help()};
  } catch (const CLI::ParseError& e) {
    std::string_view message = e.what();
    if (message.starts_with(": ")) message.remove_prefix(2);   // a validator of an option without a name
    return ParseStop{2, "error: " + std::string(message) + "\n\n" + app.help()};
  }
  return std::nullopt;
}

}  // namespace ow::cli
