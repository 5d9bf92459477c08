// `ostrawind plugin-dev`: the plugin author's tools. `doctor` reports the outside build tools
// found on PATH, `build` runs them over a TypeScript project into dist/bundle.wasm, `add`
// scaffolds a resource file, `pack` writes the package, `sign` has the author's cosign sign it and
// embeds the Sigstore bundle, `install` puts a package in the project's trusted local install
// directory, and `verify` reads a package offline through the package reader, the manifest parser,
// the declaration scanner and the resource index, and checks a signed one's signature against the
// built-in trusted root and the user's publisher pins.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli::commands::plugin_dev {

// The failure of an outside build or signing tool.
struct ToolError {
  enum class Kind : std::uint8_t { missing, failed };
  Kind kind = Kind::missing;
  std::string tool;
  std::string hint;    // missing: where to get the tool
  std::string status;  // failed: "exit code 1", "terminated by signal"
  std::string error;   // failed: the tool's trimmed standard error, or "(no stderr)"
  std::string display() const;
};

struct PluginDevError {
  enum class Kind : std::uint8_t {
    tool, message, io, invalid_package, invalid_manifest, invalid_declarations, invalid_signature_bundle,
    trust_configuration
  };
  Kind kind = Kind::message;
  std::string text;  // the message, the I/O error's text, or the inner error's display text
  std::string path;  // the I/O error's path
  ToolError tool_error;
  std::string display() const;
};

// Where the run writes: standard output and standard error in the product. Each returns the
// operating system's error text on failure, or nothing.
struct PluginDevStreams {
  std::function<std::optional<std::string>(std::string_view)> out;
  std::function<std::optional<std::string>(std::string_view)> err;
};

// The path of a failed write to either stream.
inline constexpr std::string_view kStdStreamsPath = "stdout/stderr";

std::expected<void, PluginDevError> run_plugin_dev(const PluginDevArgs& args, const PluginDevStreams& streams);
// On the process's own standard output and standard error, both locked for the run.
CommandOutcome run(const PluginDevArgs& args);

}  // namespace ow::cli::commands::plugin_dev
