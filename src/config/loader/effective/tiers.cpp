// The default model of each size tier (full, mini, nano) with its effort and request options,
// the shipped groups built from them, and the autonomous classifier's model.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/inference.hpp"
#include "config/loader/effective/expansion_state.hpp"
#include "config/request_options.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config::expansion {

namespace {

using core::debug_quote;

constexpr std::string_view kRollback = " (this can happen when rolling back to an earlier version)";

struct Selection {
  std::string model;                 // may be empty
  std::optional<core::ReasoningEffort> effort;
  std::string options;               // the text between the brackets
};

std::string provider_part(std::string_view key) { return std::string(key.substr(0, key.find('/'))); }

// The authored-configuration classifier: what a tier-root group's leaf can mean right now.
LeafAvailability classify_authored(const State& s, std::string_view leaf) {
  auto reference = parse_inference_behavior_ref(leaf.substr(0, leaf.find('[')));
  if (!reference) return LeafAvailability::Unavailable;
  const std::string& name = reference->model;
  if (name.starts_with("default_model:")) return LeafAvailability::PendingDiscovery;
  const std::string key = s.effective_key(name);
  if (s.models.contains(key)) return LeafAvailability::Available;
  if (s.removed_models.contains(key)) return LeafAvailability::Unavailable;
  if (s.models.contains(name)) return LeafAvailability::Available;
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return LeafAvailability::Unavailable;
  const std::string p = name.substr(0, slash);
  const std::string r = name.substr(slash + 1);
  std::size_t matches = 0;
  for (const auto& [k, m] : s.models)
    if (m.provider == p && m.provider_name == r) ++matches;
  if (matches == 1) return LeafAvailability::Available;
  if (matches > 1) return LeafAvailability::Unavailable;
  if (s.dynamic_providers.contains(p)) {
    const bool supplied = s.catalogs && std::ranges::any_of(*s.catalogs, [&](const auto& c) { return c.provider == p; });
    return supplied ? LeafAvailability::Unavailable : LeafAvailability::PendingDiscovery;
  }
  return LeafAvailability::Unavailable;
}

std::optional<std::string> tier_selection(const State& s, ModelClass tier) {
  const std::optional<std::string>& legacy = tier == ModelClass::full   ? s.authored.defaults.full
                                             : tier == ModelClass::mini ? s.authored.defaults.mini
                                                                        : s.authored.defaults.nano;
  if (legacy && !legacy->empty()) return legacy;
  auto root = core::ModelGroupName::make("ostrawind:default_model_" + std::string(as_str(tier)));
  if (!root || !s.authored.modelgroups.contains(*root)) return std::nullopt;
  auto evaluated = evaluate_group(s.authored.modelgroups, *root, [&](std::string_view leaf) { return classify_authored(s, leaf); });
  if (!evaluated || evaluated->available.empty()) return std::nullopt;
  return evaluated->available.front().selector;
}

Selection parse_selection(State& s, const std::string& path, std::string_view written) {
  const std::string_view text = base::trim_unicode_whitespace(written);
  Selection out;
  std::string_view model = text;
  if (std::size_t open = text.find('['); open != std::string_view::npos && text.substr(open + 1).ends_with(']')) {
    out.options = std::string(text.substr(open + 1, text.size() - open - 2));
    model = base::trim_unicode_whitespace(text.substr(0, open));
  }
  if (model.ends_with(')')) {
    std::size_t open = model.rfind('(');
    std::string_view name = open == std::string_view::npos ? std::string_view() : base::trim_unicode_whitespace(model.substr(0, open));
    std::string_view effort = open == std::string_view::npos
                                  ? std::string_view()
                                  : base::trim_unicode_whitespace(model.substr(open + 1, model.size() - open - 2));
    if (name.empty() || effort.empty()) {
      s.warn(path, "malformed effort suffix in tier default " + debug_quote(text));
      return Selection{std::string(text), std::nullopt, {}};
    }
    auto parsed = core::ReasoningEffort::from_str(effort);
    if (!parsed) {
      s.warn(path, "invalid reasoning effort " + debug_quote(effort) + " in tier default " + debug_quote(text));
      out.model = std::string(text);
      return out;
    }
    out.model = std::string(name);
    out.effort = std::move(*parsed);
    return out;
  }
  out.model = std::string(model);
  return out;
}

// The warning for a selection that names no model; `disabled_tail` and `unknown_tail` close it.
void report_unresolved(State& s, const std::string& path, const std::string& written, const std::string& key,
                       std::string_view disabled_tail, std::string_view unknown_tail) {
  std::optional<std::string> disabled;
  if (key.find('/') != std::string::npos && s.disabled_providers.contains(provider_part(key))) disabled = provider_part(key);
  if (!disabled) {
    auto alias = s.disabled_aliases.find(written);
    if (alias != s.disabled_aliases.end() && alias->second) disabled = provider_part(*alias->second);
  }
  if (disabled) {
    s.warn(path, "references model " + debug_quote(written) + " whose provider " + *disabled + " is disabled; " +
                     std::string(disabled_tail));
  } else {
    s.warn(path, "references unknown model " + debug_quote(key) + "; " + std::string(unknown_tail));
  }
}

void resolve_effort_and_options(State& s, const std::string& path, const Selection& sel, TierDefault& tier) {
  if (!tier.model) return;
  auto model = s.models.find(*tier.model);
  if (sel.effort && model != s.models.end()) {
    const ModelConfig& m = model->second;
    if (!m.reasoning || m.reasoning->is_no_reasoning()) {
      s.warn(path, "model " + debug_quote(*tier.model) + " does not support reasoning; ignoring tier effort");
    } else if (auto effort = resolve_reasoning_effort_for_model(m, sel.effort)) {
      tier.effort = *effort;
    } else {
      s.warn(path, "invalid effort for model " + debug_quote(*tier.model) + ": " + effort.error() + "; ignoring tier effort");
    }
  }
  if (sel.options.empty()) return;
  if (model == s.models.end()) {
    s.warn(path, "cannot resolve request-option assignments for unknown model " + debug_quote(*tier.model) +
                     "; ignoring bracket options");
    return;
  }
  RequestOptionCapabilitySet capabilities;
  if (const ProviderConfig* p = s.provider(model->second.provider)) {
    std::optional<std::string_view> catalog;
    if (p->catalog_name) catalog = *p->catalog_name;
    capabilities = request_option_capabilities_for(p->api_type, catalog, model->second.provider_name);
  }
  auto parsed = parse_selector(*tier.model + "[" + sel.options + "]", capabilities);
  if (!parsed) {
    s.warn(path, "invalid request-option bracket for model " + debug_quote(*tier.model) + ": " + parsed.error().display() +
                     "; ignoring bracket options");
    return;
  }
  tier.options = std::move(parsed->options);
}

TierDefault resolve_full_or_mini(State& s, ModelClass cls) {
  const std::string name(as_str(cls));
  const std::string path = "defaults." + name;
  TierDefault tier;
  Selection sel;
  if (auto text = tier_selection(s, cls)) {
    sel = parse_selection(s, path, *text);
    if (!sel.model.empty()) {
      const std::string key = s.effective_key(sel.model);
      if (s.models.contains(key) || s.removed_models.contains(key)) {
        if (s.removed_models.contains(key)) s.error(path, "references disabled model " + debug_quote(key));
        tier.model = key;
        tier.source = TierSource::explicit_choice;
        resolve_effort_and_options(s, path, sel, tier);
        return tier;
      }
      report_unresolved(s, path, sel.model, key, "falling back to auto-detection",
                        "falling back to auto-detection" + std::string(kRollback));
    }
  }
  std::vector<std::string> candidates;
  for (const auto& [key, c] : s.classes)
    if (!c.dynamic && c.is_eligible_for(cls) && s.models.contains(key)) candidates.push_back(key);
  if (candidates.size() == 1) {
    tier.model = candidates.front();
    tier.source = TierSource::inferred;
    resolve_effort_and_options(s, path, sel, tier);
    return tier;
  }
  tier.source = TierSource::unresolved;
  if (cls == ModelClass::mini) {
    s.warn(path, fmt::format("unable to infer {} default from {} enabled models; default_model:mini will fall back to the "
                             "full default",
                             name, candidates.size()));
  } else if (candidates.empty() && std::ranges::any_of(s.classes, [](const auto& c) { return c.second.dynamic; })) {
    s.error(path, "no full default is set; dynamic models require an explicit default. Run `ostrawind config ui` to "
                  "select one.");
  } else {
    std::ranges::sort(candidates);
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
    s.error(path, fmt::format("unable to infer {} default from {} eligible models ({}); author the model group "
                              "`ostrawind:default_model_{}` to choose one explicitly, or run `ostrawind config ui`",
                              name, candidates.size(), list, name));
  }
  return tier;
}

TierDefault resolve_nano(State& s) {
  const std::string path = "defaults.nano";
  TierDefault tier;
  auto text = tier_selection(s, ModelClass::nano);
  if (!text) return tier;
  Selection sel = parse_selection(s, path, *text);
  tier.source = TierSource::unresolved;
  if (sel.model.empty()) return tier;
  const std::string key = s.effective_key(sel.model);
  if (s.models.contains(key)) {
    tier.model = key;
    tier.source = TierSource::explicit_choice;
    resolve_effort_and_options(s, path, sel, tier);
  } else if (s.removed_models.contains(key)) {
    s.error(path, "references disabled model " + debug_quote(key));
  } else {
    report_unresolved(s, path, sel.model, key, "falling back to None", "falling back to None" + std::string(kRollback));
  }
  return tier;
}

// The text a tier contributes to the shipped groups.
std::optional<std::string> selector_text(const std::optional<std::string>& legacy, const TierDefault& tier) {
  if (!tier.model) return std::nullopt;
  if (legacy) {
    std::string_view head = std::string_view(*legacy).substr(0, legacy->find_first_of("(["));
    if (base::trim_unicode_whitespace(head) == *tier.model) return *legacy;
  }
  if (tier.effort) return *tier.model + "(" + std::string(tier.effort->as_str()) + ")";
  return *tier.model;
}

std::optional<core::ClassifierModelSelection> classifier_target(State& s, const Config& c, const std::string& text) {
  const std::string path = "autonomous_permission_matcher.classifier_model";
  if (auto ref = parse_group_reference(text)) {
    auto name = core::ModelGroupName::make(*ref);
    if (!name || !s.combined_groups.contains(*name)) {
      s.warn(path, "references unknown model group " + debug_quote(*ref) + "; autonomous classifier will use the default fallback");
      return std::nullopt;
    }
    return core::ClassifierModelSelection{core::ClassifierGroupRef{*name}};
  }
  std::string model_name = text;
  if (text.starts_with("default_model:")) {
    const std::string_view tier = std::string_view(text).substr(std::string_view("default_model:").size());
    const std::optional<std::string> full = c.default_model.empty() ? std::nullopt : std::optional(c.default_model);
    std::optional<std::string> chosen;
    if (tier == "full") chosen = full;
    if (tier == "mini") chosen = c.default_small_model ? c.default_small_model : full;
    if (tier == "nano") chosen = c.default_nano_model ? c.default_nano_model : c.default_small_model ? c.default_small_model : full;
    if (chosen) model_name = *chosen;
  }
  const std::string key = s.effective_key(model_name);
  if (auto m = s.models.find(key); m != s.models.end()) return core::ClassifierModelSelection{to_model_locator(m->second)};
  report_unresolved(s, path, model_name, key, "autonomous classifier will use the default fallback",
                    "autonomous classifier will use the default fallback" + std::string(kRollback));
  return std::nullopt;
}

}  // namespace

void resolve_tiers_and_classifier(State& s, EffectiveConfig& out) {
  out.full = resolve_full_or_mini(s, ModelClass::full);
  out.mini = resolve_full_or_mini(s, ModelClass::mini);
  out.nano = resolve_nano(s);
  Config& c = out.config;
  c.default_model = out.full.model.value_or("");
  c.default_small_model = out.mini.model;
  c.default_nano_model = out.nano.model;
  c.default_reasoning_effort = out.full.effort;
  c.default_small_reasoning_effort = out.mini.effort;
  c.default_nano_reasoning_effort = out.nano.effort;
  c.default_request_option_assignments = out.full.options;
  c.default_small_request_option_assignments = out.mini.options;
  c.default_nano_request_option_assignments = out.nano.options;

  const auto& defaults = s.authored.defaults;
  s.combined_groups = select_group_winners(
      builtin_model_groups(selector_text(defaults.full, out.full), selector_text(defaults.mini, out.mini),
                           selector_text(defaults.nano, out.nano)),
      s.authored.modelgroups, {});

  if (const auto& block = s.authored.autonomous_permission_matcher) {
    AutonomousPermissionMatcherConfig matcher;
    matcher.classifier_rules = block->classifier_rules;
    matcher.max_consecutive_denials = block->max_consecutive_denials;
    if (block->classifier_model) matcher.classifier_model = classifier_target(s, c, *block->classifier_model);
    c.autonomous_permission_matcher = std::move(matcher);
  }
}

}  // namespace ow::config::expansion
