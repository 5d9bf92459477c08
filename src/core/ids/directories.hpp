// Where the program keeps its files: the configuration, data and cache roots and the session,
// log and credential directories under them. Only computes paths: creates and checks nothing,
// and reads the environment afresh on every call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/error.hpp"

namespace ow::core {

using PathResult = std::expected<std::filesystem::path, Error>;

// The variable's value, or nothing when it is unset, empty or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Pure resolvers: the XDG value joined with "ostrawind", else the HOME default, else the
// "neither ... is set" error. Empty values count as absent.
PathResult resolve_config_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home);
PathResult resolve_data_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home);
PathResult resolve_cache_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home);

// OSTRAWIND_CONFIG_PATH / OSTRAWIND_DATA_PATH / OSTRAWIND_CACHE_PATH when set (used unchanged),
// else the resolvers.
PathResult config_root();
PathResult data_root();
PathResult cache_root();

PathResult sessions_dir();
PathResult logs_dir();

std::filesystem::path auth_dir_for(const std::filesystem::path& root);
// The override when set, else <data root>/auth.
PathResult auth_dir();
// <data root>/auth whatever the override says.
PathResult auth_dir_fallback();
PathResult auth_mcp_dir();
PathResult auth_mcp_dir_fallback();
PathResult auth_codex_dir();
PathResult auth_codex_dir_fallback();
// Always under the data root; the override does not apply.
PathResult auth_kimi_dir();

// Names must be a single path component; anything that could leave the directory ("", ".",
// "..", a '/' or NUL) fails rather than pointing elsewhere.
PathResult auth_mcp_server_dir(std::string_view server_name);
PathResult auth_mcp_server_dir_fallback(std::string_view server_name);
PathResult codex_token_path(std::string_view profile);
PathResult codex_token_path_fallback(std::string_view profile);
PathResult kimi_token_path(std::string_view profile);

// Process-wide relocation of the credential directory; a later set replaces an earlier one,
// and it cannot be cleared.
void set_auth_dir_override(std::filesystem::path dir);
std::optional<std::filesystem::path> auth_dir_override();

// Sets the override only when a directory was given.
void publish_auth_dir_override(const std::optional<std::filesystem::path>& dir);

}  // namespace ow::core
