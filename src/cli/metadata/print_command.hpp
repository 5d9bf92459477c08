// The `print` family: one runner for `print <document>` and its hidden legacy spellings, called
// by start-up's early escape (before any configuration is looked for) and by dispatch. Every
// document is rendered completely before its one write, so a failure leaves standard output
// empty. Only `print models` may read configuration; the others read nothing and write no file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli::metadata {

// `config_dir` is the root `--config-dir`, which only `models` would use.
CommandOutcome run_print_command(const std::optional<std::filesystem::path>& config_dir, const PrintCommand& command);

// The text of a declared record (or a JSON value, members in their stored order), without the
// line feed that ends a printed document; the error is the writer's text.
template <class T>
std::expected<std::string, std::string> render_in_format(const T& value, CommandDocFormat format) {
  try {
    switch (format) {
      case CommandDocFormat::json:
        return rl::to_json(value);
      case CommandDocFormat::json_pretty:
        return rl::to_json_pretty(value);
      case CommandDocFormat::yaml:
        return rl::to_yaml(value);
    }
  } catch (const rl::WriteError& error) {
    return std::unexpected(std::string(error.what()));
  }
  return std::unexpected(std::string("unknown format"));
}

}  // namespace ow::cli::metadata
