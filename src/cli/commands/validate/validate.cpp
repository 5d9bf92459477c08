#include "cli/commands/validate/validate.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "providers/factory.hpp"
#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/environment.hpp"
#include "daemon/facet_registry/definition_file.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/subagent_registry/validation.hpp"
#include "daemon/templating/instruction_files.hpp"

namespace ow::cli::commands::validate {
namespace fs = std::filesystem;

namespace {

enum class DefinitionKind : std::uint8_t { skill, facet, subagent };

std::string_view kind_name(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::skill:
      return "skill";
    case DefinitionKind::facet:
      return "facet";
    case DefinitionKind::subagent:
      break;
  }
  return "subagent";
}

bool validate_eprint_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_all(STDERR_FILENO, line);
}

std::string validate_os_text(int error_number) {
  const std::error_code ec(error_number, std::generic_category());
  return ec.message() + " (os error " + std::to_string(error_number) + ")";
}

// What a run knows of the configuration; none after a tolerated load failure.
struct ValidateSetting {
  std::optional<config::EffectiveConfig> config;
  std::optional<fs::path> home;  // the directory option, else the user directory
  fs::path project_root;         // the current directory
  fs::path project_config;       // `.ostrawind` under it

  bool follows_links() const {
    return !config || !config->config.daemon || config->config.daemon->follow_symlinks_for_configs;
  }
  const config::DiscoveryConfig* discovery() const {
    if (!config || !config->config.daemon || !config->config.daemon->discovery) return nullptr;
    return &*config->config.daemon->discovery;
  }
};

// The three load failures that say the configuration is wrong about where definitions live.
bool ends_the_command(const config::Error& error) {
  return error.get_if<config::error::MissingEnvVar>() != nullptr ||
         error.get_if<config::error::ProjectLayerDiscoveryForbidden>() != nullptr ||
         error.get_if<config::error::DiscoveryDirectoryInvalid>() != nullptr;
}

std::expected<ValidateSetting, ErrorReport> load_setting(const std::optional<fs::path>& dir) {
  ValidateSetting s;
  std::error_code ec;
  s.project_root = fs::current_path(ec);
  if (ec) s.project_root.clear();
  s.project_config = s.project_root.empty() ? fs::path(".ostrawind") : s.project_root / ".ostrawind";
  s.home = dir ? dir : config::user_config_dir();
  auto loaded = dir ? config::load_effective_from_explicit_files(*dir, std::nullopt)
                    : config::load_effective_from_files(std::nullopt, s.project_config);
  if (!loaded) {
    if (ends_the_command(loaded.error())) return std::unexpected(ErrorReport{loaded.error().display(), false});
    validate_eprint_line("warning: config load failed (" + loaded.error().display() + "); skipping model-reference validation");
    return s;
  }
  s.config = std::move(*loaded);
  if (!daemon::dynamic_catalog_orchestration::effective_has_dynamic_providers(*s.config)) return s;
  // The discovered models are what references to a dynamic provider's models resolve against.
  const providers::DefaultProviderFactory factory;
  auto [resolved, outcomes] = dir ? daemon::dynamic_catalog_orchestration::load_effective_dynamic_aware_with_outcomes(
                                        *dir, std::nullopt, factory, false)
                                  : daemon::dynamic_catalog_orchestration::load_effective_dynamic_aware_with_outcomes(
                                        std::nullopt, s.project_config, factory, true);
  if (resolved) {
    s.config = std::move(*resolved);
  } else {
    // The static models are still checked.
    validate_eprint_line("warning: dynamic catalog resolution failed; model-reference validation may be incomplete: " +
                         resolved.error().display());
  }
  return s;
}

bool is_path_target(std::string_view target) {
  return target.find('/') != std::string_view::npos || target.find('\\') != std::string_view::npos ||
         target.ends_with(".md");
}

bool is_linked_path(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool is_definition_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// One place a definition may be found by name.
struct DefinitionCandidate {
  fs::path file;
  std::vector<fs::path> roots;  // the search roots a link in which rejects the candidate
  bool best_effort = false;
};

std::optional<DefinitionCandidate> first_hit(const std::vector<DefinitionCandidate>& candidates, bool follow_links) {
  for (const DefinitionCandidate& c : candidates) {
    if (!is_definition_file(c.file)) continue;
    if (!follow_links) {
      bool linked = is_linked_path(c.file);
      for (const fs::path& root : c.roots) linked = linked || is_linked_path(root);
      if (linked) continue;
    }
    return c;
  }
  return std::nullopt;
}

std::vector<fs::path> extra_dirs_of(const ValidateSetting& s, DefinitionKind kind) {
  const config::DiscoveryConfig* d = s.discovery();
  if (d == nullptr) return {};
  const auto& list = kind == DefinitionKind::skill ? d->extra_skills_dirs : kind == DefinitionKind::facet ? d->extra_facets_dirs : d->extra_subagents_dirs;
  return std::vector<fs::path>(list.rbegin(), list.rend());  // the last listed wins
}

std::expected<DefinitionCandidate, std::string> resolve_markdown(const ValidateSetting& s, DefinitionKind kind, const std::string& target) {
  const std::string what(kind_name(kind));
  if (is_path_target(target)) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return std::unexpected(what + " '" + target + "' is a directory; expected a markdown file");
    if (fs::exists(target, ec)) return DefinitionCandidate{target, {}, false};
    return std::unexpected(what + " path '" + target + "' does not exist");
  }
  const std::string file = target + ".md";
  const std::string folder = kind == DefinitionKind::facet ? "facets" : "subagents";
  std::vector<DefinitionCandidate> candidates;
  candidates.push_back({kind == DefinitionKind::facet ? s.project_config / folder / file
                                            : daemon::subagent_registry::project_subagents_dir(s.project_root) / file,
                        {}, false});
  for (const fs::path& extra : extra_dirs_of(s, kind)) candidates.push_back({extra / file, {extra}, false});
  const std::optional<fs::path> global =
      kind == DefinitionKind::facet ? (s.home ? std::optional<fs::path>(*s.home / folder) : std::nullopt)
                          : (s.home ? daemon::subagent_registry::resolve_global_subagents_dir(s.home) : std::nullopt);
  if (global) candidates.push_back({*global / file, {}, false});
  if (auto hit = first_hit(candidates, s.follows_links())) return *hit;
  const std::string global_text = global ? global->string() + "/" : std::string("(no global config dir)");
  return std::unexpected(what + " '" + target + "' not found in " + s.project_config.string() + "/" + folder + "/, " +
                         global_text + ", or as a path");
}

std::expected<DefinitionCandidate, std::string> resolve_skill(const ValidateSetting& s, const std::string& target) {
  namespace sr = daemon::skill_registry;
  if (is_path_target(target)) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      if (!is_definition_file(fs::path(target) / "SKILL.md")) return std::unexpected("skill '" + target + "' is a directory with no SKILL.md");
      return DefinitionCandidate{fs::path(target) / "SKILL.md", {}, false};
    }
    if (fs::exists(target, ec)) return DefinitionCandidate{target, {}, false};
    return std::unexpected("skill path '" + target + "' does not exist");
  }
  const char* home_env = std::getenv("HOME");
  const std::optional<fs::path> home =
      home_env != nullptr && *home_env != '\0' ? std::optional<fs::path>(home_env) : std::nullopt;
  const std::optional<fs::path> global_agents = sr::resolve_global_agents_skills_dir(home);
  const fs::path agents = sr::agents_skills_dir(s.project_root);
  const std::optional<fs::path> global = s.home ? std::optional<fs::path>(*s.home / "skills") : std::nullopt;
  std::vector<DefinitionCandidate> candidates;
  const auto tier = [&](const fs::path& root, bool best_effort, bool extra) {
    const fs::path own = root / target;
    std::vector<fs::path> roots{own};
    if (extra) roots.push_back(root);
    candidates.push_back({own / "SKILL.md", std::move(roots), best_effort});
  };
  tier(s.project_config / "skills", false, false);
  tier(agents, true, false);
  for (const fs::path& extra : extra_dirs_of(s, DefinitionKind::skill)) tier(extra, false, true);
  if (global) tier(*global, false, false);
  if (global_agents) tier(*global_agents, true, false);
  if (auto hit = first_hit(candidates, s.follows_links())) return *hit;
  return std::unexpected("skill '" + target + "' not found in " + s.project_config.string() + "/skills/, " +
                         agents.string() + "/, " + (global ? global->string() + "/" : "(no global config dir)") + ", " +
                         (global_agents ? global_agents->string() + "/" : "(no global agents dir)") + ", or as a path");
}

CommandOutcome validate_definition(DefinitionKind kind, const std::string& target, const std::optional<fs::path>& dir) {
  auto setting = OW_TRY(load_setting(dir));
  const ValidateSetting& s = setting;
  auto found = kind == DefinitionKind::skill ? resolve_skill(s, target) : resolve_markdown(s, kind, target);
  if (!found) return report(found.error());
  switch (kind) {
    case DefinitionKind::facet: {
      auto notes = daemon::facet_registry::validate_facet_file(found->file);
      if (!notes) return report("validate facet failed: " + notes.error().display());
      for (const std::string& note : *notes) validate_eprint_line("note: " + note);
      return {};
    }
    case DefinitionKind::subagent: {
      if (!s.config) validate_eprint_line("warning: could not load config; skipping model-reference validation");
      const config::EffectiveConfig* config = s.config ? &*s.config : nullptr;
      auto warnings =
          daemon::subagent_registry::validate_subagent_file(found->file, config, config ? &config->model_group_routes : nullptr);
      if (!warnings) return report("validate subagent failed: " + warnings.error().display());
      for (const std::string& warning : *warnings) {
        if (!validate_eprint_line("warning: " + warning))
          return report("failed to write subagent validation warning: " + validate_os_text(errno));
      }
      return {};
    }
    case DefinitionKind::skill:
      break;
  }
  auto checked = daemon::skill_registry::validate_skill_file(found->file);
  if (checked) return {};
  if (!found->best_effort) return report("validate skill failed: " + checked.error().display());
  if (!validate_eprint_line("warning: skill '" + target + "' resolved from .agents/skills/ (best-effort tier); validation issue: " +
                   checked.error().display()))
    return report("failed to write skill validation warning: " + validate_os_text(errno));
  return {};
}

CommandOutcome validate_instruction_files(const std::optional<fs::path>& root_dir) {
  const fs::path root = root_dir.value_or(".");
  auto scanned = daemon::templating::scan_instruction_files(root);
  if (!scanned) return report("validate instruction-files failed under " + root.string() + ": " + scanned.error());
  if (scanned->empty()) return report("no instruction files found under " + root.string());
  std::size_t problems = 0;
  for (const auto& file : *scanned) {
    for (const auto& finding : file.findings) {
      validate_eprint_line(file.path.string() + ":" + std::to_string(finding.line) + ": " + finding.message);
      ++problems;
    }
  }
  if (problems > 0)
    return report(std::to_string(problems) + " instruction-file error(s) across " + std::to_string(scanned->size()) +
                  " files");
  validate_eprint_line("OK: All " + std::to_string(scanned->size()) + " instruction files are valid.");
  return {};
}

}  // namespace

CommandOutcome run(const ValidateArgs& args, const std::optional<fs::path>& config_dir) {
  switch (args.command) {
    case ValidateSubcommand::skill:
      return validate_definition(DefinitionKind::skill, args.target, config_dir);
    case ValidateSubcommand::subagent:
      return validate_definition(DefinitionKind::subagent, args.target, config_dir);
    case ValidateSubcommand::facet:
      return validate_definition(DefinitionKind::facet, args.target, config_dir);
    case ValidateSubcommand::instruction_files:
      break;
  }
  return validate_instruction_files(args.root_dir);
}

}  // namespace ow::cli::commands::validate
