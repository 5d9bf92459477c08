#include "base/try.hpp"
#include "core/ids/directories.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/utf8.hpp"

namespace ow::core {
namespace {

namespace fs = std::filesystem;

bool present(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

PathResult resolve_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home,
                        const char* home_leaf, const char* message) {
  if (present(xdg)) return fs::path(*xdg) / "ostrawind";
  if (present(home)) return fs::path(*home) / home_leaf;
  return std::unexpected(Error::message(message));
}

PathResult root_from_env(const char* override_var, const char* xdg_var,
                         PathResult (*resolve)(const std::optional<std::string>&,
                                               const std::optional<std::string>&)) {
  if (auto value = env_text(override_var)) return fs::path(*value);
  return resolve(env_text(xdg_var), env_text("HOME"));
}

std::expected<std::string, Error> single_component(std::string_view name, const char* what) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
  if (bad) return std::unexpected(Error::message(std::string("invalid ") + what + " for a credential path: " + quoted(name)));
  return std::string(name);
}

PathResult join_name(PathResult dir, std::string_view name, const char* what, std::string_view suffix = {}) {
  if (!dir) return dir;
  auto leaf = OW_TRY(single_component(name, what));
  return *dir / (leaf + std::string(suffix));
}

PathResult join(PathResult dir, const char* leaf) {
  if (!dir) return dir;
  return *dir / leaf;
}

struct AuthOverride {
  std::shared_mutex mutex;
  std::optional<fs::path> dir;
};

AuthOverride& auth_override() {
  static AuthOverride state;
  return state;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0' || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

PathResult resolve_config_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home) {
  return resolve_root(xdg, home, ".config/ostrawind",
                      "neither $XDG_CONFIG_HOME nor $HOME is set; cannot resolve config directory");
}

PathResult resolve_data_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home) {
  return resolve_root(xdg, home, ".local/share/ostrawind",
                      "neither $XDG_DATA_HOME nor $HOME is set; cannot resolve data directory");
}

PathResult resolve_cache_root(const std::optional<std::string>& xdg, const std::optional<std::string>& home) {
  return resolve_root(xdg, home, ".cache/ostrawind",
                      "neither $XDG_CACHE_HOME nor $HOME is set; cannot resolve cache directory");
}

PathResult config_root() { return root_from_env("OSTRAWIND_CONFIG_PATH", "XDG_CONFIG_HOME", resolve_config_root); }
PathResult data_root() { return root_from_env("OSTRAWIND_DATA_PATH", "XDG_DATA_HOME", resolve_data_root); }
PathResult cache_root() { return root_from_env("OSTRAWIND_CACHE_PATH", "XDG_CACHE_HOME", resolve_cache_root); }

PathResult sessions_dir() { return join(data_root(), "sessions"); }
PathResult logs_dir() { return join(data_root(), "logs"); }

fs::path auth_dir_for(const fs::path& root) { return root / "auth"; }

PathResult auth_dir() {
  if (auto dir = auth_dir_override()) return *std::move(dir);
  return auth_dir_fallback();
}

PathResult auth_dir_fallback() {
  auto root = data_root();
  if (!root) return root;
  return auth_dir_for(*root);
}

PathResult auth_mcp_dir() { return join(auth_dir(), "mcp"); }
PathResult auth_mcp_dir_fallback() { return join(auth_dir_fallback(), "mcp"); }
PathResult auth_codex_dir() { return join(auth_dir(), "codex"); }
PathResult auth_codex_dir_fallback() { return join(auth_dir_fallback(), "codex"); }
PathResult auth_kimi_dir() { return join(join(data_root(), "auth"), "kimi-code"); }

PathResult auth_mcp_server_dir(std::string_view server_name) {
  return join_name(auth_mcp_dir(), server_name, "server name");
}
PathResult auth_mcp_server_dir_fallback(std::string_view server_name) {
  return join_name(auth_mcp_dir_fallback(), server_name, "server name");
}
PathResult codex_token_path(std::string_view profile) {
  return join_name(auth_codex_dir(), profile, "profile name", ".json");
}
PathResult codex_token_path_fallback(std::string_view profile) {
  return join_name(auth_codex_dir_fallback(), profile, "profile name", ".json");
}
PathResult kimi_token_path(std::string_view profile) {
  return join_name(auth_kimi_dir(), profile, "profile name", ".json");
}

void set_auth_dir_override(fs::path dir) {
  auto& state = auth_override();
  std::unique_lock lock(state.mutex);
  state.dir = std::move(dir);
}

std::optional<fs::path> auth_dir_override() {
  auto& state = auth_override();
  std::shared_lock lock(state.mutex);
  return state.dir;
}

void publish_auth_dir_override(const std::optional<fs::path>& dir) {
  if (dir) set_auth_dir_override(*dir);
}

}  // namespace ow::core
