#include "config/loader/effective/load.hpp"
#include "config/loader/effective/read_then_validate.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/validate.hpp"
#include "config/loader/layered.hpp"
#include "config/loader/migration.hpp"
#include "config/loader/restrictions.hpp"
#include "config/loader/substitution.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace fs = std::filesystem;

namespace {

using core::debug_quote;

std::unexpected<Error> fail(auto kind) { return std::unexpected(Error{std::move(kind)}); }

bool any_dynamic_provider(const EffectiveConfig& c) {
  return std::ranges::any_of(c.config.providers, [](const ProviderConfig& p) { return p.dynamic; });
}

// Not a configured model, but named "<dynamic provider>/<model>": the catalog may still supply it.
bool waits_for_dynamic_catalog(const EffectiveConfig& c, std::string_view reference) {
  if (c.config.models.contains(reference)) return false;
  const std::size_t slash = reference.find('/');
  return slash != std::string_view::npos && c.provider_is_dynamic(reference.substr(0, slash));
}

bool catalog_pending(const ConfigDiagnostic& d) {
  return d.path.starts_with("modelgroups.") && (d.message.find("is unavailable (chain:") != std::string::npos ||
                                                d.message.find("requires dynamic catalog discovery (chain:") != std::string::npos);
}

// Whether a value at or below one of `pointers` came from the project layer.
bool from_project(const ProvenanceTable& provenance, std::initializer_list<std::string> pointers) {
  return std::ranges::any_of(provenance, [&](const ValueOrigin& o) {
    if (o.layer != ConfigLayer::project) return false;
    return std::ranges::any_of(pointers, [&](const std::string& p) {
      return o.pointer == p || (o.pointer.starts_with(p) && o.pointer[p.size()] == '/');
    });
  });
}

bool model_related(const ConfigDiagnostic& d) {
  return d.path == "providers" || d.path == "models" || d.path.starts_with("defaults.") ||
         d.path.starts_with("autonomous_permission_matcher.");
}

Error invalid(std::string_view source, const std::vector<const ConfigDiagnostic*>& fatal, bool group_flag,
              const ValuePlaces* places) {
  std::string text = std::string(source) + ": ";
  for (std::size_t i = 0; i < fatal.size(); ++i) {
    text += (i ? "; " : "") + fatal[i]->display();
    // Where the value is: the highest layer's file above may not be the one that holds it.
    if (places)
      if (const std::string place = places->describe_dotted(fatal[i]->path); !place.empty()) text += " (" + place + ")";
  }
  const bool group = group_flag && std::ranges::any_of(fatal, [](const ConfigDiagnostic* d) {
    return d->path.starts_with("modelgroups.");
  });
  return Error{error::EffectiveConfigInvalid{std::move(text), group}};
}

std::string trimmed_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::expected<void, Error> check_classifier(const std::optional<core::ClassifierModelSelection>& selection,
                                            const EffectiveConfig& c, bool requires_fallback, bool strict,
                                            const ModelGroupLookup& group_exists) {
  const Config& cfg = c.config;
  if (!selection) {
    const bool has_small = cfg.default_small_model && !cfg.default_small_model->empty();
    if (!requires_fallback || has_small || cfg.models.contains(cfg.default_model)) return {};
    if (!strict && (waits_for_dynamic_catalog(c, cfg.default_model) || (cfg.default_model.empty() && any_dynamic_provider(c))))
      return {};
    return fail(error::AutonomousRequiresDefaultSmallModel{});
  }
  if (const auto* locator = std::get_if<core::ModelLocator>(&selection->v)) {
    if (cfg.provider(locator->provider)) return {};
    return fail(error::UnknownClassifierProvider{locator->provider});
  }
  if (const auto* group = std::get_if<core::ClassifierGroupRef>(&selection->v)) {
    if (!strict || group_exists(group->group)) return {};
    return fail(error::UnknownClassifierGroup{group->group.as_str()});
  }
  if (!strict) return {};
  return fail(error::UnknownClassifierSelection{std::get<core::UnknownClassifierRef>(selection->v).unknown});
}

std::optional<core::ClassifierModelSelection> selection_of(const core::PermissionMonitor& monitor) {
  if (const auto* a = std::get_if<core::PermissionMonitor::Autonomous>(&monitor.v)) return a->classifier_model;
  return std::nullopt;
}

std::expected<EffectiveConfig, Error> load_effective_layers(const std::optional<fs::path>& global,
                                                            const std::optional<fs::path>& project, bool fallback,
                                                            const LoadEffects& effects) {
  auto read = OW_TRY(read_config_files(global, project, fallback, effects));
  return validate_read_config(std::move(read), effects);
}

}  // namespace

std::expected<void, Error> expand_discovery_dirs(EffectiveConfig& c, const Environment& env, const ValuePlaces* places) {
  if (!c.config.daemon || !c.config.daemon->discovery) return {};
  DiscoveryConfig& d = *c.config.daemon->discovery;
  for (auto [key, dirs] : {std::pair{"extra_skills_dirs", &d.extra_skills_dirs},
                           std::pair{"extra_facets_dirs", &d.extra_facets_dirs},
                           std::pair{"extra_subagents_dirs", &d.extra_subagents_dirs}}) {
    const std::string name = "daemon.discovery." + std::string(key);
    for (std::size_t i = 0; i < dirs->size(); ++i) {
      fs::path& dir = (*dirs)[i];
      const auto invalid = [&](std::string shown, std::string reason) {
        Error e{error::DiscoveryDirectoryInvalid{name, std::move(shown), std::move(reason)}};
        if (places) e.place = places->describe("/daemon/discovery/" + std::string(key) + "/" + std::to_string(i));
        return std::unexpected(std::move(e));
      };
      const std::string text = dir.string();
      if (text.starts_with('~') && (text.size() == 1 || text[1] == '/')) {
        auto home = env.var("HOME");
        if (!home) return invalid(text, "HOME is not set, so the leading `~` cannot be expanded");
        std::string rest = text.substr(1);
        if (rest.starts_with('/')) rest.erase(0, 1);
        dir = fs::path(*home) / rest;
      }
      if (!dir.is_absolute()) return invalid(dir.string(), "use an absolute path or a path beginning with `~`");
    }
  }
  return {};
}

void mark_project_commands(Config& c, const ProvenanceTable& provenance) {
  for (auto& [name, server] : c.mcp_servers) {
    const std::string at = "/mcp_servers/" + escape_pointer_token(name);
    server.project_defined = from_project(provenance, {at + "/command", at + "/args", at + "/env", at + "/pass_env"});
  }
  if (c.daemon)
    for (auto& [name, server] : c.daemon->lsp.servers) {
      const std::string at = "/daemon/lsp/servers/" + escape_pointer_token(name);
      server.project_defined = from_project(provenance, {at + "/command", at + "/args"});
    }
  if (c.agent_behavior)
    c.agent_behavior->shell.project_defined = from_project(provenance, {"/agent_behavior/shell/init_script"});
  if (c.tui) c.tui->editor.project_defined = from_project(provenance, {"/tui/editor/command"});
}

std::optional<std::string> mcp_server_name_problem(std::string_view name) {
  if (name.empty()) return "name must not be empty";
  if (name.starts_with('_')) return "name must not start with '_'";
  if (name.find("__") != std::string_view::npos) return "name must not contain '__' (reserved for mcp__ synthetic prefix)";
  for (char ch : name)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'))
      return "name must contain only ASCII alphanumeric, '_', or '-' characters";
  return std::nullopt;
}

std::vector<std::string> find_dangling_providers(const EffectiveConfig& c) {
  std::set<std::string, std::less<>> used;
  for (const auto& [key, m] : c.config.models) used.insert(m.provider);
  if (const auto& a = c.config.autonomous_permission_matcher; a && a->classifier_model)
    if (const auto* locator = std::get_if<core::ModelLocator>(&a->classifier_model->v)) used.insert(locator->provider);
  std::vector<std::string> out;
  for (const auto& p : c.config.providers)
    if (!p.dynamic && !used.contains(p.name)) out.push_back(p.name);
  return out;
}

std::expected<void, Error> validate_autonomous_model_reference(const std::optional<core::ClassifierModelSelection>& selection,
                                                               const EffectiveConfig& config, bool requires_fallback,
                                                               const ModelGroupLookup& group_exists) {
  return check_classifier(selection, config, requires_fallback, true, group_exists);
}

std::expected<void, Error> check_loaded_effective_config(const EffectiveConfig& c, std::string_view source, bool strict,
                                                         const ValuePlaces* places) {
  const Config& cfg = c.config;
  // An error about the value at `pointer` of the merged tree, placed where that value came from.
  const auto fail_at = [&](auto kind, const std::string& pointer) {
    Error e{std::move(kind)};
    if (places) e.place = places->describe(pointer);
    return std::unexpected(std::move(e));
  };
  const auto key = [](std::string_view name) { return "/" + escape_pointer_token(name); };
  const bool lenient_defaults = waits_for_dynamic_catalog(c, cfg.default_model) ||
                                (cfg.default_small_model && waits_for_dynamic_catalog(c, *cfg.default_small_model)) ||
                                (any_dynamic_provider(c) && cfg.default_model.empty());
  std::vector<const ConfigDiagnostic*> fatal;
  for (const auto& d : c.diagnostics) {
    if (!d.is_error()) continue;
    if (!strict && ((d.path.starts_with("defaults.") && lenient_defaults) || catalog_pending(d))) continue;
    fatal.push_back(&d);
  }
  if (!fatal.empty()) return std::unexpected(invalid(source, fatal, c.authored_model_group_unavailable, places));

  for (const auto& d : c.diagnostics)
    if (!d.is_error()) OW_LOG_WARN(kLoaderLogTarget, "config warning", {"path", d.path}, {"message", d.message});

  std::set<std::string, std::less<>> names;
  for (const auto& p : cfg.providers)
    if (!names.insert(p.name).second) return fail_at(error::DuplicateProviderName{p.name}, "/providers" + key(p.name));

  for (const auto& p : cfg.providers) {
    const ProviderProtocol protocol = to_protocol(p.api_type);
    if (protocol == ProviderProtocol::Test && !p.test)
      return fail_at(error::ProviderApiTypeMismatch{p.name, "api_type is \"test\" but no [test] block is present"},
                     "/providers" + key(p.name));
    if (p.test && protocol != ProviderProtocol::Test)
      return fail_at(error::ProviderApiTypeMismatch{p.name, "[test] block is present but api_type is " +
                                                                std::string(variant_name(p.api_type)) + ", not \"test\""},
                     "/providers" + key(p.name));
    if (p.test) continue;
    const std::string url = trimmed_url(p.url);
    if ((is_anthropic_compatible_messages(protocol) && url.ends_with("/v1")) ||
        (protocol == ProviderProtocol::CodexResponses && url.ends_with("/responses")))
      return fail_at(error::ProviderUrlIncludesApiVersion{p.name, p.url}, "/providers" + key(p.name) + "/url");
  }

  auto routes = [&](const core::ModelGroupName& g) { return c.model_group_routes.contains(g); };
  auto configured = configured_autonomous_permission_matcher(cfg);
  if (!cfg.default_permission_matcher) {
    if (configured)
      if (auto r = check_classifier(selection_of(*configured), c, false, strict, routes); !r) return r;
  } else {
    const bool autonomous = *cfg.default_permission_matcher == PermissionMatcherKind::autonomous;
    if (configured) {
      if (auto r = check_classifier(selection_of(*configured), c, autonomous, strict, routes); !r) return r;
    } else if (autonomous) {
      if (auto r = check_classifier(selection_of(resolve_default_permission_matcher(cfg)), c, true, strict, routes); !r)
        return r;
    }
  }

  for (const auto& [name, m] : cfg.models)
    if (!cfg.provider(m.provider))
      return fail_at(error::UnknownModelProvider{name, m.provider}, "/models" + key(name) + "/provider");

  if (!cfg.models.contains(cfg.default_model)) {
    const bool tolerated = !strict && (waits_for_dynamic_catalog(c, cfg.default_model) ||
                                       (cfg.default_model.empty() && any_dynamic_provider(c)));
    if (!tolerated) return fail_at(error::UnknownDefaultModel{cfg.default_model}, "/default_model");
  }
  if (cfg.default_small_model && !cfg.models.contains(*cfg.default_small_model) &&
      !(!strict && waits_for_dynamic_catalog(c, *cfg.default_small_model)))
    return fail_at(error::UnknownDefaultSmallModel{*cfg.default_small_model}, "/default_small_model");

  for (const auto& [name, server] : cfg.mcp_servers) {
    const std::string at = "/mcp_servers" + key(name);
    if (auto reason = mcp_server_name_problem(name)) return fail_at(error::McpServerNameInvalid{name, *reason}, at);
    if (server.default_timeout_seconds == 0u)
      return fail_at(error::McpServerInvalidTimeout{name, 0}, at + "/default_timeout_seconds");
    if (auto issues = validate_mcp_server_config(server); !issues.empty())
      return fail_at(error::McpServerInvalidAuth{name, issues.front().message}, at);
  }

  for (const auto& name : find_dangling_providers(c))
    OW_LOG_WARN(kLoaderLogTarget,
                "load: provider configured but has no current static consumer; OK if reserved for prospective manual "
                "config-file edits",
                {"provider", name});

  auto tree = rl::parse_json_text(rl::to_json(cfg));
  if (!tree) return fail(error::Parse{std::nullopt, tree.error().display()});
  // An in-memory value: positions in this text would mean nothing.
  return reject_legacy_models_array(from_json_node(rl::tree_without_source(*tree).root()), source);
}

std::expected<ReadConfigFiles, Error> read_config_files(const std::optional<fs::path>& global,
                                                       const std::optional<fs::path>& project, bool fallback,
                                                       const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, fallback, false, effects));
  ValuePlaces places = value_places(layered);
  std::optional<ReadFailurePlace> failed_at;
  auto authored =
      authored_from_value(std::move(layered.document), layered.source_path, layered.flagged_group_names, &failed_at);
  if (!authored) return std::unexpected(read_failure(places, authored.error(), failed_at));
  return ReadConfigFiles{std::move(*authored), std::move(layered.provenance), std::move(layered.diagnostics),
                         std::move(layered.source_path), std::move(places)};
}

std::expected<EffectiveConfig, Error> validate_read_config(ReadConfigFiles read, const LoadEffects& effects) {
  EffectiveConfig effective = expand_authored_config(read.authored);
  OW_TRY(expand_discovery_dirs(effective, effects.env(), &read.places));
  mark_project_commands(effective.config, read.provenance);
  effective.diagnostics.insert(effective.diagnostics.end(), read.diagnostics.begin(), read.diagnostics.end());
  OW_TRY(check_loaded_effective_config(effective, read.source_path.string(), false, &read.places));
  return effective;
}

std::expected<EffectiveConfig, Error> load_effective_from_files(const std::optional<fs::path>& global,
                                                               const std::optional<fs::path>& project,
                                                               const LoadEffects& effects) {
  return load_effective_layers(global, project, true, effects);
}

std::expected<EffectiveConfig, Error> load_effective_from_explicit_files(const std::optional<fs::path>& global,
                                                                        const std::optional<fs::path>& project,
                                                                        const LoadEffects& effects) {
  return load_effective_layers(global, project, false, effects);
}

std::expected<Config, Error> load_from_files(const std::optional<fs::path>& global, const std::optional<fs::path>& project,
                                             const LoadEffects& effects) {
  auto effective = OW_TRY(load_effective_from_files(global, project, effects));
  return std::move(effective.config);
}

std::expected<Config, Error> load_from_explicit_files(const std::optional<fs::path>& global,
                                                      const std::optional<fs::path>& project, const LoadEffects& effects) {
  auto effective = OW_TRY(load_effective_from_explicit_files(global, project, effects));
  return std::move(effective.config);
}

std::expected<EffectiveConfig, Error> load_effective_with_dynamic_catalogs(
    const AuthoredConfig& authored, const std::vector<DiscoveredProviderCatalog>& catalogs) {
  EffectiveConfig effective = expand_authored_config_with_dynamic_catalogs(authored, catalogs);
  OW_TRY(expand_discovery_dirs(effective, ProductionEnvironment()));
  OW_TRY(check_loaded_effective_config(effective, kDynamicCatalogsSource, true));
  return effective;
}

std::expected<EffectiveConfig, Error> expand_and_validate_authored_offline(const AuthoredConfig& authored) {
  EffectiveConfig effective = expand_authored_config(authored);
  OW_TRY(expand_discovery_dirs(effective, ProductionEnvironment()));
  OW_TRY(check_loaded_effective_config(effective, kAlreadyLoadedSource, false));
  return effective;
}

std::expected<void, Error> validate_project_config(const fs::path& project, const LoadEffects& effects) {
  auto found = OW_TRY(read_discovered_document(project));
  if (!found) return fail(error::NoConfigFound{});
  const fs::path& file = found->path;
  const DocumentValue& raw = found->document;
  auto migrated = migrate_layer(raw, file);
  if (!migrated) return fail(error::Parse{file, migrated.error().display()});
  if (auto r = check_project_layer(raw, file, nullptr); !r) return r;
  auto substituted = OW_TRY(substitute_document(migrated->document, file.string(), false, false, effects));
  const ValuePlaces places{std::nullopt, file, layer_provenance(substituted.tree, ConfigLayer::project),
                           substituted.tree};
  std::optional<ReadFailurePlace> failed_at;
  auto authored = authored_from_value(std::move(substituted.tree), file, migrated->legacy_tier_roots, &failed_at);
  if (!authored) return std::unexpected(read_failure(places, authored.error(), failed_at));
  EffectiveConfig effective = expand_authored_config(*authored);
  std::vector<const ConfigDiagnostic*> fatal;
  for (const auto& d : effective.diagnostics)
    if (d.is_error() && !model_related(d) && !catalog_pending(d)) fatal.push_back(&d);
  if (!fatal.empty())
    return std::unexpected(invalid(file.string(), fatal, effective.authored_model_group_unavailable, &places));
  for (const auto& d : effective.diagnostics)
    if (!d.is_error() && !model_related(d))
      OW_LOG_WARN(kLoaderLogTarget, "config warning", {"path", d.path}, {"message", d.message});
  return {};
}

}  // namespace ow::config
