// `ostrawind lsp check`: which language servers the agent can start from this directory,
// without a session and without starting any server. A named check also runs the server's
// `--version` under a short deadline, unless the command comes from the project and the
// developer has not approved it.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/cli_types.hpp"
#include "lsp/catalog.hpp"

namespace ow::cli::commands::lsp {

struct ServerCheck {
  std::string id;
  std::string command;
  std::vector<std::string> command_aliases;
  std::string origin;   // "builtin" or "custom"
  std::vector<std::string> file_types;
  bool available = false;
  bool disabled = false;
  std::optional<std::string> version_check;
  std::optional<std::string> superseded_by;

  // Not written out: what the version probe starts, and whether the launch comes from the project.
  std::optional<std::string> launch_command;
  std::vector<std::string> launch_args;
  bool project_defined = false;
};
OW_RL_DECLARE(ServerCheck);

struct LspServerDoc {
  std::string id;
  std::string command;
  std::vector<std::string> command_aliases;
  std::vector<std::string> args;
  std::vector<std::string> file_types;
  std::vector<std::string> root_markers;
  boost::json::value init_options;   // null when the server has none
  std::uint8_t weight = 0;
  bool linter = false;
  bool default_disabled = false;
  friend bool operator==(const LspServerDoc&, const LspServerDoc&) = default;
};
OW_RL_DECLARE(LspServerDoc);

// Every built-in server in catalog order; no configuration is read and nothing is probed.
std::vector<LspServerDoc> lsp_server_docs();

inline constexpr std::string_view kNotApprovedOutcome = "not run (project-defined command not approved)";

// The rows of the listing for `project_dir`: built-ins in catalog order, then the custom servers by id.
std::vector<ServerCheck> server_checks(const std::filesystem::path& project_dir,
                                       const ow::lsp::ServerOverrides& overrides);

// Hex SHA-256 of the compact {"command","args"} document: what an approval of a language
// server's launch covers.
std::string launch_command_digest(std::string_view command, const std::vector<std::string>& args);

struct VersionProbeObserver {
  static bool deadline_expired(std::chrono::steady_clock::time_point started, std::uint64_t seconds,
                               std::uint32_t nanos);
};

// Runs `program --version` with every standard stream discarded, polling every 50 ms for at
// most 5 s; the outcome text ("ok", "failed with exit 3", "timed out", ...).
std::string run_version_probe(const std::string& program);

// Human listing: marks coloured only when `colour`.
std::string render_human(const std::vector<ServerCheck>& rows, bool colour);

int run_check(const LspCheckArgs& args, const std::optional<std::filesystem::path>& explicit_config_dir);

}  // namespace ow::cli::commands::lsp
