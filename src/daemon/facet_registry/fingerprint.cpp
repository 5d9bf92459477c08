// The registry's canonical text: one JSON object per facet, keys in a fixed order, the
// order-free lists sorted, facets by name. A reload compares the texts of the published and the
// freshly loaded registry to learn whether any facet changed.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/record/json_writer.hpp"
#include "daemon/facet_registry/registry.hpp"

namespace ow::daemon::facet_registry {

namespace json = boost::json;

namespace {

json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

json::value color_json(const std::optional<color::FacetColor>& color) {
  if (!color) return nullptr;
  return json::object{{"r", color->red}, {"g", color->green}, {"b", color->blue}};
}

json::array texts(std::vector<std::string> items, bool sort) {
  if (sort) std::ranges::stable_sort(items);
  json::array out;
  out.reserve(items.size());
  for (std::string& item : items) out.emplace_back(json::string(std::move(item)));
  return out;
}

json::array transitions_json(const FacetDefinition& facet) {
  std::vector<std::pair<const std::string*, const services::FacetTransition*>> rules;
  rules.reserve(facet.facet_transitions.size());
  for (const auto& [target, rule] : facet.facet_transitions) rules.emplace_back(&target, &rule);
  std::ranges::stable_sort(rules, {}, [](const auto& rule) { return *rule.first; });
  json::array out;
  for (const auto& [target, rule] : rules)
    out.emplace_back(json::object{{"name", *target}, {"allowed", rule->allowed}, {"condition", optional_text(rule->condition)}});
  return out;
}

// `effective_tools` is left out: it follows the published MCP and plugin names, not the file.
json::object facet_json(const FacetDefinition& facet) {
  json::object o;
  o["name"] = facet.name;
  o["description"] = optional_text(facet.description);
  o["model"] = optional_text(facet.model);
  o["autonomous_hint"] = optional_text(facet.autonomous_hint);
  o["compaction_hint"] = optional_text(facet.compaction_hint);
  o["color_light"] = color_json(facet.color_light);
  o["color_dark"] = color_json(facet.color_dark);
  o["fallback_models"] = texts(facet.fallback_models, false);
  o["tools"] = texts(facet.tools, true);
  o["tools_deny"] = texts(facet.tools_deny, true);
  o["undeferred_tools"] = texts(facet.undeferred_tools, true);
  o["facet_transitions"] = transitions_json(facet);
  o["skills_allow"] = texts(facet.skills_allow, true);
  o["skills_deny"] = texts(facet.skills_deny, true);
  o["skills_access_closed"] = facet.skills_access_closed;
  o["compiled_body"] = facet.prompt.value_or("");
  o["origin"] = services::definition_origin_json(facet.origin);
  return o;
}

}  // namespace

std::string FacetRegistry::canonical_fingerprint() const {
  std::vector<const FacetDefinition*> facets;
  facets.reserve(facets_.size());
  for (const auto& entry : facets_) facets.push_back(&entry.second);
  std::ranges::stable_sort(facets, {}, &FacetDefinition::name);
  json::array entries;
  entries.reserve(facets.size());
  for (const FacetDefinition* facet : facets) entries.emplace_back(facet_json(*facet));
  // Written without a UTF-8 check: a path of other bytes is still one exact text, and the
  // fingerprint is only ever compared, never read back.
  std::string out;
  out.reserve(128);
  rl::JsonWriter writer(out, rl::JsonWriter::Style::compact);
  rl::serialize_dom(entries, writer);
  return out;
}

}  // namespace ow::daemon::facet_registry
