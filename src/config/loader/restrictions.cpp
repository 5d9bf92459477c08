#include "config/loader/restrictions.hpp"

#include <initializer_list>

namespace ow::config {

namespace {

// The value at a dotted path of nested objects; absent when any step is not an object.
const DocumentValue* at_path(const DocumentValue& root, std::initializer_list<std::string_view> keys) {
  const DocumentValue* v = &root;
  for (std::string_view key : keys) {
    v = v->find(key);
    if (!v) return nullptr;
  }
  return v;
}

// Set by the project, or dropped by it: a null or scalar in place of an ancestor object erases what
// the user set beneath it when the layers merge.
bool touches(const DocumentValue& project, const DocumentValue* global, std::initializer_list<std::string_view> keys) {
  if (at_path(project, keys)) return true;
  if (!global || !at_path(*global, keys)) return false;
  const DocumentValue* v = &project;
  for (std::string_view key : keys) {
    if (!v->is_object()) return true;
    v = v->find(key);
    if (!v) return false;
  }
  return false;
}

// A project may keep the standard strategy; anything else, null included, is the user's call.
bool weakens_permission_matcher(const DocumentValue& project) {
  const DocumentValue* v = project.find("default_permission_matcher");
  return v && !(v->is_string() && v->as_string() == "standard");
}

// `url` or `headers` of a provider the global layer also defines: an inherited credential would
// follow the new address.
std::optional<std::string> redirected_provider_key(const DocumentValue& project, const DocumentValue* global) {
  const DocumentValue* ours = project.find("providers");
  const DocumentValue* theirs = global ? global->find("providers") : nullptr;
  if (!ours || !theirs || !ours->is_object() || !theirs->is_object()) return std::nullopt;
  for (const auto& m : ours->members()) {
    if (!theirs->contains(m.key)) continue;
    // The list form holds url at position 2 and headers at position 6.
    const std::size_t items = m.value.is_array() ? m.value.items().size() : 0;
    if (m.value.contains("url") || items > 2) return "providers." + m.key + ".url";
    if (m.value.contains("headers") || items > 6) return "providers." + m.key + ".headers";
  }
  return std::nullopt;
}

// The secret list the project would shrink: a null block or list, a negation, or a value of
// another kind in place of a list the global layer fills.
std::optional<std::string> shrunk_secret_list(const DocumentValue& project, const DocumentValue* global) {
  const DocumentValue* ours = project.find("permissions");
  if (!ours) return std::nullopt;
  constexpr std::string_view kLists[] = {"secret_words", "secret_files"};
  auto global_has_entries = [&](std::string_view list) {
    const DocumentValue* theirs = global ? at_path(*global, {"permissions", list}) : nullptr;
    return theirs && theirs->is_array() && !theirs->items().empty();
  };
  auto named = [](std::string_view list) { return "permissions." + std::string(list); };
  if (!ours->is_object()) {
    for (std::string_view list : kLists)
      if (global_has_entries(list)) return named(list);
    return named(kLists[0]);
  }
  for (std::string_view list : kLists) {
    const DocumentValue* v = ours->find(list);
    if (!v) continue;
    if (v->is_null()) return named(list);
    if (!v->is_array()) {
      if (global_has_entries(list)) return named(list);
      continue;
    }
    for (const DocumentValue& item : v->items())
      if (item.is_string() && item.as_string().starts_with('!')) return named(list);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> reject_legacy_models_array(const DocumentValue& document, std::string_view source) {
  const DocumentValue* models = document.find("models");
  if (models && models->is_array())
    return std::unexpected(Error{error::LegacyModelsArray{
        std::string(source), "expected an object keyed by `name`, found a JSON/TOML/YAML array"}});
  return {};
}

std::expected<void, Error> check_project_layer(const DocumentValue& project, const std::filesystem::path& file,
                                               const DocumentValue* global) {
  if (auto r = reject_legacy_models_array(project, file.string()); !r) return r;
  auto fail = [&](auto kind) { return std::expected<void, Error>(std::unexpect, Error{kind}); };
  if (const DocumentValue* tui = project.find("tui");
      tui && (!tui->is_object() || tui->contains("status-line") || tui->contains("status_line")))
    return fail(error::TuiStatusLineUserOnly{file});
  if (project.contains("data")) return fail(error::ProjectLayerDataForbidden{file});
  if (project.contains("updates")) return fail(error::ProjectLayerUpdatesForbidden{file});
  if (project.contains("telemetry")) return fail(error::ProjectLayerTelemetryForbidden{file});
  if (project.contains("plugin_trust")) return fail(error::ProjectLayerPluginTrustForbidden{file});
  if (touches(project, global, {"daemon", "discovery"})) return fail(error::ProjectLayerDiscoveryForbidden{file});
  if (touches(project, global, {"daemon", "disable_context_clear"}))
    return fail(error::ProjectLayerDisableContextClearForbidden{file});
  if (touches(project, global, {"daemon", "cache_warming"})) return fail(error::ProjectLayerCacheWarmingForbidden{file});
  if (touches(project, global, {"daemon", "lsp", "protocol_trace"}))
    return fail(error::ProjectLayerLspProtocolTraceForbidden{file});
  for (std::string_view key : {"cache_warming_refresh_limit_enabled", "cache_warming_max_refreshes",
                               "cache_warming_max_refreshes_subagent"})
    if (touches(project, global, {"daemon", key})) return fail(error::ProjectLayerCacheWarmingRefreshLimitsForbidden{file});
  if (global && (project.contains("models") || project.contains("defaults")))
    return fail(error::ProjectLayerModelsAndDefaultsForbidden{file});
  if (weakens_permission_matcher(project)) return fail(error::ProjectLayerDefaultPermissionMatcherForbidden{file});
  if (auto key = redirected_provider_key(project, global))
    return fail(error::ProjectLayerProviderEndpointForbidden{*key, file});
  if (touches(project, global, {"daemon", "tls"})) return fail(error::ProjectLayerTlsForbidden{file});
  for (std::string_view key : {"http_proxy", "https_proxy"})
    if (touches(project, global, {"daemon", "web", key}))
      return fail(error::ProjectLayerProxyForbidden{"daemon.web." + std::string(key), file});
  if (auto list = shrunk_secret_list(project, global))
    return fail(error::ProjectLayerSecretListRemovalForbidden{*list, file});
  return {};
}

}  // namespace ow::config
