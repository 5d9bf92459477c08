#include "config/loader/tolerant.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/layered.hpp"
#include "config/model_groups.hpp"
#include "config/provider.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace fs = std::filesystem;

namespace {

using core::debug_quote;
using Tokens = std::vector<std::string>;

constexpr std::string_view kDiscoveryLists[] = {"extra_skills_dirs", "extra_facets_dirs", "extra_subagents_dirs"};
constexpr std::string_view kTiers[] = {"full", "mini", "nano"};

bool is_one_of(std::string_view s, std::span<const std::string_view> set) { return std::ranges::find(set, s) != set.end(); }

Tokens pointer_tokens(std::string_view pointer) {
  Tokens out;
  if (pointer.empty()) return out;
  for (std::size_t from = 1;;) {
    const std::size_t slash = pointer.find('/', from);
    out.push_back(unescape_pointer_token(pointer.substr(from, slash - from)));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

std::optional<std::size_t> decimal_index(std::string_view token) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

bool starts(const Tokens& t, std::initializer_list<std::string_view> prefix) {
  if (t.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), t.begin());
}

// Which quarantine row a pointer falls under.
enum class Row : std::uint8_t {
  none, provider, mcp_server, search_provider, decisions, decision_entry, model, telemetry, proxy, reminder,
  discovery, tier
};

Row classify(const Tokens& t) {
  if (starts(t, {"providers"}) && t.size() >= 2) return Row::provider;
  if (starts(t, {"mcp_servers"}) && t.size() >= 2) return Row::mcp_server;
  if (starts(t, {"integrations", "search", "providers"}) && t.size() >= 4) return Row::search_provider;
  if (starts(t, {"integrations", "decisions"})) return t.size() == 2 || t[2] == "active" ? Row::decisions : Row::decision_entry;
  if (starts(t, {"models"}) && t.size() >= 2) return Row::model;
  if (starts(t, {"telemetry"})) return Row::telemetry;
  if (t.size() == 3 && starts(t, {"daemon", "web"}) && (t[2] == "http_proxy" || t[2] == "https_proxy")) return Row::proxy;
  if (starts(t, {"daemon", "system_reminders", "disabled"}) && t.size() >= 4 && decimal_index(t[3]))
    return Row::reminder;
  if (starts(t, {"daemon", "discovery"}) && t.size() >= 4 && is_one_of(t[2], kDiscoveryLists) && decimal_index(t[3]))
    return Row::discovery;
  if (starts(t, {"defaults"}) && t.size() >= 2 && is_one_of(t[1], kTiers)) return Row::tier;
  return Row::none;
}

DocumentValue* find_path(DocumentValue& root, std::initializer_list<std::string_view> keys) {
  DocumentValue* v = &root;
  for (std::string_view k : keys) {
    v = v->find(k);
    if (!v) return nullptr;
  }
  return v;
}

void erase_each(DocumentValue* object, const std::set<std::string>& keys) {
  if (!object || !object->is_object()) return;
  for (const auto& k : keys) object->erase(k);
}

// Highest index first, so the lower ones keep their place; indices past the end are ignored.
void erase_indices(DocumentValue* array, const std::set<std::size_t>& indices) {
  if (!array || !array->is_array()) return;
  auto& items = array->items();
  for (auto it = indices.rbegin(); it != indices.rend(); ++it)
    if (*it < items.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(*it));
}

// The model or group a member names: trimmed, reference prefix stripped, before any effort or
// option suffix.
std::pair<std::string, bool> member_target(std::string_view member) {
  std::string_view t = base::trim_unicode_whitespace(member);
  const auto reference = parse_group_reference(t);
  if (reference) t = *reference;
  t = t.substr(0, t.find_first_of("(["));
  return {std::string(base::trim_unicode_whitespace(t)), reference.has_value()};
}

// Removes, one at a time and rescanning after each, every group with a member that names a
// dropped model or a group that no longer exists.
void prune_model_groups(DocumentValue& groups, const std::set<std::string>& dropped_models) {
  if (!groups.is_object()) return;
  for (bool removed = true; removed;) {
    removed = false;
    std::set<std::string> present;
    for (const auto& g : groups.members()) present.insert(g.key);
    for (const auto& g : groups.members()) {
      if (dropped_models.contains(g.key)) continue;
      std::vector<std::string_view> members;
      if (g.value.is_string()) members.push_back(g.value.as_string());
      if (g.value.is_array())
        for (const auto& m : g.value.items())
          if (m.is_string()) members.push_back(m.as_string());
      const bool dead = std::ranges::any_of(members, [&](std::string_view m) {
        const auto [name, is_reference] = member_target(m);
        return dropped_models.contains(name) || (is_reference && !present.contains(name));
      });
      if (dead) {
        groups.erase(g.key);
        removed = true;
        break;
      }
    }
  }
}

std::optional<std::string> non_empty_model(const Config& c, const std::optional<std::string>& name) {
  if (!name || name->empty() || !c.models.contains(*name)) return std::nullopt;
  return name;
}

std::expected<TolerantEffectiveLoad, Error> load_tolerant(const std::optional<fs::path>& global,
                                                          const std::optional<fs::path>& project, bool fallback,
                                                          const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, fallback, true, effects));
  QuarantinePlan plan = plan_quarantine(layered.env_warnings);
  std::set<std::string> suppressed;
  std::vector<UnsupportedProviderProtocol> unsupported;
  if (layered.document.is_object()) {
    suppressed = prune_quarantined_entries(layered.document, plan);
    unsupported = isolate_unsupported_provider_protocols(layered.document);
  }
  std::vector<QuarantineWarning> quarantine = std::move(layered.negation_warnings);
  for (auto& w : quarantine_warnings_for(layered.env_warnings, plan)) quarantine.push_back(std::move(w));

  const ValuePlaces places = value_places(layered);
  std::optional<ReadFailurePlace> failed_at;
  auto authored = authored_from_value(layered.document, layered.source_path, layered.flagged_group_names, &failed_at);
  if (!authored) return std::unexpected(read_failure(places, authored.error(), failed_at));
  EffectiveConfig effective = expand_authored_config_with_suppressed_models(*authored, suppressed);
  OW_TRY(expand_discovery_dirs(effective, effects.env(), &places));
  mark_project_commands(effective.config, layered.provenance);
  effective.diagnostics.insert(effective.diagnostics.end(), layered.diagnostics.begin(), layered.diagnostics.end());
  for (const auto& u : unsupported) effective.diagnostics.push_back(u.isolation_warning());
  OW_TRY(check_loaded_effective_config(effective, layered.source_path.string(), false, &places));
  return TolerantEffectiveLoad(std::move(effective), std::move(*authored), std::move(quarantine), std::move(unsupported));
}

}  // namespace

ConfigDiagnostic UnsupportedProviderProtocol::isolation_warning() const {
  return ConfigDiagnostic::warning(
      fmt::format("providers.{}.protocol", provider),
      fmt::format("provider {} uses protocol {}, which this version of Ostrawind does not support; Ostrawind skipped "
                  "the provider and its models",
                  debug_quote(provider), debug_quote(protocol)));
}

QuarantinePlan plan_quarantine(const std::vector<SubstitutionWarning>& warnings) {
  QuarantinePlan plan;
  for (const SubstitutionWarning& w : warnings) {
    const Tokens t = pointer_tokens(w.pointer);
    switch (classify(t)) {
      case Row::none: break;
      case Row::provider: plan.providers.insert(t[1]); break;
      case Row::mcp_server: plan.mcp_servers.insert(t[1]); break;
      case Row::search_provider: plan.search_providers.insert(t[3]); break;
      case Row::decisions: plan.decisions = true; break;
      case Row::decision_entry: plan.decision_entries.insert(t[2]); break;
      case Row::model: plan.models.insert(t[1]); break;
      case Row::telemetry: plan.telemetry = true; break;
      case Row::proxy: plan.proxy = true; break;
      case Row::reminder: plan.reminder_indices.insert(*decimal_index(t[3])); break;
      case Row::discovery: plan.discovery_indices[t[2]].insert(*decimal_index(t[3])); break;
      case Row::tier: plan.tiers.insert(t[1]); break;
    }
  }
  return plan;
}

std::set<std::string> prune_quarantined_entries(DocumentValue& merged, QuarantinePlan& plan) {
  if (!merged.is_object()) return {};
  DocumentValue* models = merged.find("models");
  if (!plan.providers.empty() && models && models->is_object())
    for (const auto& m : models->members())
      if (const DocumentValue* p = m.value.find("provider"); p && p->is_string() && plan.providers.contains(p->as_string()))
        plan.models.insert(m.key);
  erase_each(merged.find("providers"), plan.providers);
  erase_each(merged.find("mcp_servers"), plan.mcp_servers);
  erase_each(find_path(merged, {"integrations", "search", "providers"}), plan.search_providers);
  if (plan.decisions || !plan.decision_entries.empty())
    if (DocumentValue* integrations = merged.find("integrations"); integrations && integrations->is_object())
      integrations->erase("decisions");
  erase_each(models, plan.models);
  if (plan.telemetry) merged.erase("telemetry");
  if (plan.proxy)
    if (DocumentValue* web = find_path(merged, {"daemon", "web"}); web && web->is_object()) {
      web->erase("http_proxy");
      web->erase("https_proxy");
    }
  erase_indices(find_path(merged, {"daemon", "system_reminders", "disabled"}), plan.reminder_indices);
  for (const auto& [list, indices] : plan.discovery_indices)
    erase_indices(find_path(merged, {"daemon", "discovery", list}), indices);
  erase_each(merged.find("defaults"), plan.tiers);
  if (!plan.models.empty())
    if (DocumentValue* groups = merged.find("modelgroups")) prune_model_groups(*groups, plan.models);
  return plan.models;
}

std::vector<UnsupportedProviderProtocol> isolate_unsupported_provider_protocols(DocumentValue& merged) {
  std::vector<UnsupportedProviderProtocol> out;
  DocumentValue* providers = merged.find("providers");
  if (!providers || !providers->is_object()) return out;
  for (auto& entry : providers->members()) {
    const DocumentValue* protocol = entry.value.find("protocol");
    if (!protocol || !protocol->is_string() || protocol_from_str(protocol->as_string())) continue;
    out.push_back({entry.key, protocol->as_string()});
    entry.value.erase("protocol");
    entry.value.set("enabled", DocumentValue::boolean(false));
  }
  return out;
}

std::vector<QuarantineWarning> quarantine_warnings_for(const std::vector<SubstitutionWarning>& warnings,
                                                       const QuarantinePlan& plan) {
  std::vector<QuarantineWarning> out;
  for (const SubstitutionWarning& w : warnings) {
    const Tokens t = pointer_tokens(w.pointer);
    auto add = [&](std::string message, std::optional<std::string> subject = std::nullopt) {
      out.push_back({w.path, w.variable, w.pointer, std::move(message), std::move(subject)});
    };
    if (starts(t, {"providers"}) && t.size() >= 2) {
      if (plan.providers.contains(t[1])) add(fmt::format("provider {} is unavailable in this surface", debug_quote(t[1])), t[1]);
    } else if (starts(t, {"mcp_servers"}) && t.size() >= 2) {
      if (plan.mcp_servers.contains(t[1])) add(fmt::format("MCP server {} is unavailable in this surface", debug_quote(t[1])), t[1]);
    } else if (starts(t, {"integrations", "search", "providers"}) && t.size() >= 4) {
      add(fmt::format("web-search provider {} is unavailable", debug_quote(t[3])), t[3]);
    } else if (starts(t, {"integrations", "decisions"})) {
      add("the decisions integration is unavailable");
    } else if (starts(t, {"models"}) && t.size() >= 2) {
      add(fmt::format("model {} is unavailable (overlay and underlying entry suppressed)", debug_quote(t[1])), t[1]);
    } else if (starts(t, {"telemetry"})) {
      add("the telemetry block is absent");
    } else if (t.size() == 3 && starts(t, {"daemon", "web"}) && (t[2] == "http_proxy" || t[2] == "https_proxy")) {
      add("the proxy setting is dropped");
    } else if (starts(t, {"daemon", "system_reminders", "disabled"})) {
      add("the reminder-slug entry is dropped");
    } else if (starts(t, {"daemon", "discovery"}) && t.size() >= 3) {
      if (auto it = plan.discovery_indices.find(t[2]); it != plan.discovery_indices.end() && !it->second.empty())
        add("the discovery directory entry is dropped");
    } else if (starts(t, {"defaults"}) && t.size() >= 2) {
      add(fmt::format("the {}-tier default is unavailable", t[1]));
    }
  }
  return out;
}

PickerCatalogInputs PickerCatalogInputs::from_config(const EffectiveConfig& effective) {
  const Config& c = effective.config;
  PickerCatalogInputs out;
  out.models = c.models;
  if (c.daemon) {
    if (c.daemon->discovery) out.extra_facets_dirs = c.daemon->discovery->extra_facets_dirs;
    out.disabled_tools = c.daemon->disabled_tools;
    out.follow_symlinks_for_configs = c.daemon->follow_symlinks_for_configs;
  }
  for (const auto& [name, facet] : c.facets) out.facet_sources.emplace_back(name, facet.source);
  for (const auto& [name, server] : c.mcp_servers) out.mcp_server_names.push_back(name);
  std::ranges::sort(out.mcp_server_names);
  out.any_native_deferred = std::ranges::any_of(
      c.models, [](const auto& m) { return m.second.tool_loading == core::ToolLoading::NativeDeferred; });
  return out;
}

std::optional<std::string> TolerantEffectiveLoad::default_model() const {
  return non_empty_model(effective_.config, effective_.config.default_model);
}
std::optional<std::string> TolerantEffectiveLoad::default_small_model() const {
  return non_empty_model(effective_.config, effective_.config.default_small_model);
}
std::optional<std::string> TolerantEffectiveLoad::default_nano_model() const {
  return non_empty_model(effective_.config, effective_.config.default_nano_model);
}

std::expected<TolerantEffectiveLoad, Error> load_effective_from_files_tolerant(const std::optional<fs::path>& global,
                                                                               const std::optional<fs::path>& project,
                                                                               const LoadEffects& effects) {
  return load_tolerant(global, project, true, effects);
}

std::expected<TolerantEffectiveLoad, Error> load_effective_from_explicit_files_tolerant(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project, const LoadEffects& effects) {
  return load_tolerant(global, project, false, effects);
}

}  // namespace ow::config
