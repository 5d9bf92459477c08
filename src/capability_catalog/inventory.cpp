#include "capability_catalog/inventory.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "config/provider.hpp"
#include "core/ids/directories.hpp"

extern char** environ;

namespace ow::capability_catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kCredentialKeys = {
    "access_token", "refresh_token", "id_token", "api_key",  "apikey", "client_secret",
    "secret",       "secret_key",    "password", "private_key", "token"};
constexpr std::array<std::string_view, 7> kCredentialSuffixes = {
    "_API_KEY", "_ACCESS_KEY", "_SECRET", "_SECRET_KEY", "_PASSWORD", "_TOKEN", "_REFRESH_TOKEN"};
constexpr std::string_view kOwnVariablePrefix = "OSTRAWIND_";

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_credential_key(std::string_view key) {
  const std::string lower = ascii_case(key, false);
  const std::string_view k = lower;
  return std::ranges::any_of(kCredentialKeys, [&](std::string_view name) {
    if (k == name) return true;
    return k.size() > name.size() && k.ends_with(name) && k[k.size() - name.size() - 1] == '_';
  });
}

bool is_credential_variable(std::string_view name) {
  const std::string upper = ascii_case(name, true);
  const std::string_view n = upper;
  if (n.starts_with(kOwnVariablePrefix)) return false;
  return std::ranges::any_of(kCredentialSuffixes, [&](std::string_view suffix) { return n.ends_with(suffix); });
}

void add_if_long_enough(core::CredentialInventory& inventory, std::string_view value) {
  if (value.size() >= kMinSecretBytes) (void)inventory.add_secret(value);
}

void walk(core::CredentialInventory& inventory, const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) walk(inventory, item);
    return;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return;
  for (const auto& member : *object) {
    if (const auto* text = member.value().if_string(); text && is_credential_key(member.key()))
      add_if_long_enough(inventory, *text);
    walk(inventory, member.value());
  }
}

void read_credential_file(core::CredentialInventory& inventory, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return;
  walk(inventory, value);
}

// The directory's entries, in path order so that the inventory's order does not depend on the
// file system's; an unreadable directory or entry gives what could be listed.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::ranges::sort(out, {}, [](const fs::directory_entry& e) { return e.path(); });
  return out;
}

void scan_credential_files(core::CredentialInventory& inventory, const fs::path& dir) {
  for (const fs::directory_entry& entry : entries_of(dir)) {
    std::error_code ec;
    if (entry.path().extension() != ".json" || !entry.is_regular_file(ec)) continue;
    read_credential_file(inventory, entry.path());
  }
}

// One directory per MCP server; files directly in `dir` are not credentials of any server.
void scan_mcp_layout(core::CredentialInventory& inventory, const fs::path& dir) {
  for (const fs::directory_entry& entry : entries_of(dir)) {
    std::error_code ec;
    if (entry.is_directory(ec)) scan_credential_files(inventory, entry.path());
  }
}

void scan_environment(core::CredentialInventory& inventory) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view assignment(*entry);
    const std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = assignment.substr(0, equals);
    const std::string_view value = assignment.substr(equals + 1);
    // Such a variable is no text we could ever be asked to show.
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    if (is_credential_variable(name)) add_if_long_enough(inventory, value);
  }
}

}  // namespace

core::CredentialInventory collect_credential_inventory_from(const std::optional<fs::path>& base_dir) {
  core::CredentialInventory inventory;
  if (base_dir) {
    scan_credential_files(inventory, *base_dir);
    scan_mcp_layout(inventory, *base_dir / "mcp");
    if (auto fallback = core::auth_mcp_dir_fallback()) scan_mcp_layout(inventory, *fallback);
  } else {
    if (auto dir = core::auth_dir()) scan_credential_files(inventory, *dir);
    if (auto dir = core::auth_mcp_dir()) scan_mcp_layout(inventory, *dir);
    if (auto dir = core::auth_mcp_dir_fallback()) scan_mcp_layout(inventory, *dir);
  }
  scan_environment(inventory);
  return inventory;
}

core::CredentialInventory collect_credential_inventory(const config::Config& config) {
  core::CredentialInventory inventory = collect_credential_inventory_from(std::nullopt);
  for (const config::ProviderConfig& provider : config.providers) {
    if (auto key = provider.static_key_auth()) add_if_long_enough(inventory, key->first);
  }
  return inventory;
}

}  // namespace ow::capability_catalog
