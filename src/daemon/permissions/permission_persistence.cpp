#include "daemon/permissions/permission_persistence.hpp"

#include <algorithm>
#include <mutex>

#include "base/record/yaml_writer.hpp"
#include "base/utf8.hpp"
#include "config/loader/discovery.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;
using Kind = PermissionStoreError::Kind;
using Result = std::expected<std::optional<fs::path>, PermissionStoreError>;

// Every writer of rule files in the process: a read-change-write of one file must not
// interleave with another's, or the first approval is lost.
std::mutex& persistence_lock() {
  static std::mutex lock;
  return lock;
}

Result failed(const fs::path& file, std::string_view step, const std::string& cause) {
  return Result(std::unexpect, PermissionStoreError{Kind::Persistence, file.string() + ": " + std::string(step) + cause});
}

template <class Rule>
void append_unless_present(std::vector<Rule>& rules, const Rule& rule) {
  if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
}

std::string_view write_step(const base::FileError& error) {
  if (error.operation == "mkdir") return "create parent directory failed: ";
  if (error.operation == "rename") return "rename failed: ";
  return "write failed: ";
}

}  // namespace

std::string_view persistence_file_base(core::PersistenceTarget target) {
  using T = core::PersistenceTarget;
  return target == T::project_local || target == T::user_local ? "permissions.local" : "permissions";
}

Result persist_allow_grant(core::PersistenceTarget target, const GrantRule& rule,
                           const std::optional<fs::path>& global_config_dir,
                           const std::optional<fs::path>& project_config_dir, const config::Environment& env) {
  const std::lock_guard<std::mutex> held(persistence_lock());
  using T = core::PersistenceTarget;
  if (target == T::session) return std::optional<fs::path>{};
  const bool project = target == T::project_local || target == T::project;
  const std::optional<fs::path>& dir = project ? project_config_dir : global_config_dir;
  if (!dir) return Result(std::unexpect, PermissionStoreError{Kind::NoConfigDirectory, std::string(core::message_form(target))});

  // The file the loader reads for this layer; `.yaml` when there is none yet.
  const std::string_view base = persistence_file_base(target);
  fs::path file = *dir / (std::string(base) + ".yaml");
  auto found = config::discover_named_yaml(*dir, base);
  if (!found) {
    // Both spellings present: the loader's own refusal, which names the fix.
    if (std::holds_alternative<config::error::ExtensionCollision>(found.error().v))
      return Result(std::unexpect, PermissionStoreError{Kind::Persistence, file.string() + ": " + found.error().display()});
    return failed(file, "read failed: ", found.error().display());
  }
  if (*found) file = **found;

  config::PermissionFileConfigV2 rules;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = config::read_config_text(file);
    if (!text) return failed(file, "read failed: ", text.error().display());
    if (!base::trim_unicode_whitespace(*text).empty()) {
      auto document = config::parse_config_document(file, *text);
      if (!document) return failed(file, "parse failed: ", document.error().display());
      if (!document->is_null()) {
        auto parsed = config::permission_file_config_from_value(*document);
        if (!parsed) return failed(file, "permission-file parse failed: ", parsed.error().display());
        rules = std::move(*parsed);
      }
    }
  } else if (ec) {
    return failed(file, "read failed: ", ec.message());
  }

  if (const auto* fs_rule = std::get_if<config::FilesystemRule>(&rule))
    append_unless_present(rules.filesystem.allow, *fs_rule);
  else
    append_unless_present(rules.allow, std::get<config::PermissionRule>(rule));
  if (auto key = grant_key(rule, PermissionVerdict::Allow, env); !key) return failed(file, "permission compile failed: ", key.error());
  if (auto compiled = compile_effective_permission_policy(rules, env); !compiled)
    return failed(file, "permission compile failed: ", compiled.error());

  std::string yaml;
  try {
    yaml = rl::to_yaml(rules);
  } catch (const std::exception& e) {
    return failed(file, "serialize failed: ", e.what());
  }
  // Synced file, rename, synced directory: a crash leaves the old rules or the new ones.
  if (auto written = history::write_atomic_bytes(file, yaml, 0600); !written)
    return failed(file, write_step(written.error()), written.error().os_message());
  return std::optional<fs::path>(file);
}

}  // namespace ow::daemon::permissions
