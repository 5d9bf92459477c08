// Publishing model groups as routes: every shipped and authored group is evaluated against the
// configuration being built; usable ones become routes, and every skipped selector is explained.
#include <algorithm>

#include "config/inference.hpp"
#include "config/loader/effective/expansion_state.hpp"

namespace ow::config::expansion {

namespace {

struct Context {
  State& s;
  EffectiveConfig& out;
  std::set<std::string> resolved;   // providers whose dynamic catalog was supplied
};

LeafAvailability classify_effective(const Context& cx, std::string_view leaf) {
  auto reference = parse_inference_behavior_ref(leaf.substr(0, leaf.find('[')));
  if (!reference) return LeafAvailability::Unavailable;
  if (resolve_model_selection_name(cx.out.config, reference->model)) return LeafAvailability::Available;
  const std::string& name = reference->model;
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return LeafAvailability::Unavailable;
  const ProviderConfig* p = cx.out.config.provider(name.substr(0, slash));
  if (p && p->dynamic) return cx.resolved.contains(p->name) ? LeafAvailability::Unavailable : LeafAvailability::PendingDiscovery;
  return LeafAvailability::Unavailable;
}

std::string skip_reason(const Context& cx, const UnavailableLeaf& leaf) {
  std::optional<std::string> provider;
  if (auto reference = parse_inference_behavior_ref(std::string_view(leaf.selector).substr(0, leaf.selector.find('['))))
    if (std::size_t slash = reference->model.find('/'); slash != std::string::npos) provider = reference->model.substr(0, slash);
  if (leaf.requires_dynamic_catalog) {
    if (!provider) return "dynamic discovery supplied no usable catalog evidence";
    return "dynamic discovery supplied no usable catalog evidence for provider `" + *provider + "`";
  }
  if (provider && cx.resolved.contains(*provider)) return "provider `" + *provider + "`'s resolved catalog does not include this model";
  return "the referenced provider or model is unavailable";
}

bool is_legacy_root(const State& s, std::string_view name) {
  return std::ranges::find(s.authored.legacy_tier_roots, name) != s.authored.legacy_tier_roots.end();
}

bool is_authored_reference(const State& s, std::string_view name) {
  auto n = core::ModelGroupName::make(name);
  return n && s.authored.modelgroups.contains(*n) && !is_legacy_root(s, name);
}

std::vector<SkippedSelector> skipped(const std::vector<UnavailableLeaf>& leaves) {
  std::vector<SkippedSelector> out;
  for (const auto& l : leaves) out.push_back({l.selector, l.requires_dynamic_catalog});
  return out;
}

void publish(Context& cx, const core::ModelGroupName& group, const EvaluatedModelGroup& evaluated) {
  auto route = evaluated.route(0);
  if (!route) return cx.s.error("modelgroups." + group.as_str(), route.error().display());
  cx.out.model_group_routes.insert_or_assign(group, std::move(*route));
}

void skip_warning(Context& cx, const std::string& group, const UnavailableLeaf& leaf, std::optional<std::string> follows) {
  const std::string reason = skip_reason(cx, leaf);
  if (follows)
    return cx.s.warn("modelgroups." + group, "model group `" + group + "` follows `" + *follows + "` and skips selector `" +
                                                 leaf.selector + "` because " + reason);
  cx.s.warn("modelgroups." + group, "model group `" + group + "` skips selector `" + leaf.selector + "` because " + reason);
}

void withhold(Context& cx, const core::ModelGroupName& group, const std::vector<UnavailableLeaf>& leaves) {
  cx.s.warn("modelgroups." + group.as_str(), "model-group route `" + group.as_str() + "` withheld pending dynamic catalog discovery");
  cx.out.skipped_selectors.emplace_back(group, skipped(leaves));
}

void publish_authored(Context& cx, const core::ModelGroupName& group, const EvaluatedModelGroup& e) {
  const std::string& g = group.as_str();
  for (const auto& leaf : e.unavailable) skip_warning(cx, g, leaf, std::nullopt);
  if (!e.available.empty()) {
    publish(cx, group, e);
    if (!e.unavailable.empty()) cx.out.skipped_selectors.emplace_back(group, skipped(e.unavailable));
    return;
  }
  if (std::ranges::any_of(e.unavailable, &UnavailableLeaf::requires_dynamic_catalog)) return withhold(cx, group, e.unavailable);
  std::string list;
  for (const auto& leaf : e.unavailable) list += (list.empty() ? "" : ", ") + leaf.selector;
  cx.s.error("modelgroups." + g, "authored model group `" + g + "` has no available model-group leaves: " + list);
  cx.out.authored_model_group_unavailable = true;
}

void publish_shipped(Context& cx, const core::ModelGroupName& group, const EvaluatedModelGroup& e) {
  const std::string& g = group.as_str();
  if (e.unavailable.empty()) {
    if (is_default_model_tier_root(g) && !cx.s.authored.modelgroups.contains(group)) return;
    return publish(cx, group, e);
  }
  std::vector<const UnavailableLeaf*> through_legacy, through_authored, other;
  for (const auto& leaf : e.unavailable) {
    if (std::ranges::any_of(leaf.chain, [&](const std::string& n) { return is_legacy_root(cx.s, n); })) {
      through_legacy.push_back(&leaf);
    } else if (std::ranges::any_of(leaf.chain, [&](const std::string& n) { return is_authored_reference(cx.s, n); })) {
      through_authored.push_back(&leaf);
    } else {
      other.push_back(&leaf);
    }
  }
  if (!other.empty()) cx.s.error("modelgroups." + g, GroupEvaluationError::from_unavailable(*other.front()).display());
  if (other.empty() && through_legacy.empty() && !is_default_model_tier_root(g) && !is_legacy_root(cx.s, g)) {
    if (e.available.empty() && std::ranges::any_of(e.unavailable, &UnavailableLeaf::requires_dynamic_catalog))
      return withhold(cx, group, e.unavailable);
    if (!e.available.empty()) publish(cx, group, e);
    for (const auto& leaf : e.unavailable) {
      auto first = std::ranges::find_if(leaf.chain, [&](const std::string& n) { return is_authored_reference(cx.s, n); });
      skip_warning(cx, g, leaf, first != leaf.chain.end() ? *first : g);
    }
    cx.out.skipped_selectors.emplace_back(group, skipped(e.unavailable));
    return;
  }
  for (const auto* leaf : through_legacy) skip_warning(cx, g, *leaf, std::nullopt);
  for (const auto* leaf : through_authored) skip_warning(cx, g, *leaf, std::nullopt);
}

}  // namespace

void publish_model_groups(State& s, EffectiveConfig& out) {
  Context cx{s, out, {}};
  if (s.catalogs)
    for (const auto& c : *s.catalogs) cx.resolved.insert(c.provider);
  for (const auto& [group, value] : s.combined_groups) {
    auto evaluated = evaluate_group(s.combined_groups, group, [&](std::string_view leaf) { return classify_effective(cx, leaf); });
    if (!evaluated) {
      s.error("modelgroups." + group.as_str(), evaluated.error().display());
      continue;
    }
    if (is_authored_reference(s, group.as_str())) {
      publish_authored(cx, group, *evaluated);
    } else {
      publish_shipped(cx, group, *evaluated);
    }
  }
}

}  // namespace ow::config::expansion
