#include "config/model_groups.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/utf8.hpp"
#include "config/request_options.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

constexpr std::string_view kReferencePrefixes[] = {"@modelgroup:", "@mg:", "modelgroup:", "mg:"};
constexpr std::string_view kReservedGroups[] = {
    "ostrawind:general-purpose",          "ostrawind:general-purpose-mini", "ostrawind:researcher",
    "ostrawind:plan_reviewer",            "ostrawind:vozovurudad_editor",   "ostrawind:content_structure_reviewer",
    "ostrawind:execute_facet",            "ostrawind:plan_facet",           "ostrawind:orchestrate_facet"};
// The tier each reserved group points at, in the order above.
constexpr std::string_view kReservedTargets[] = {"full", "mini", "mini", "full", "full", "full", "full", "full", "full"};

std::string chain_text(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& name : chain) out += (out.empty() ? "" : " -> ") + name;
  return out;
}

void insert_named(AuthoredModelGroups& groups, std::string_view name, std::string selector) {
  if (auto n = core::ModelGroupName::make(name)) groups.insert_or_assign(std::move(*n), ModelGroupValue{std::move(selector)});
}

}  // namespace

std::vector<std::string_view> ModelGroupValue::members() const {
  if (const auto* s = std::get_if<std::string>(&v)) return {*s};
  const auto& list = std::get<std::vector<std::string>>(v);
  return {list.begin(), list.end()};
}

std::vector<std::string> ModelGroupValue::into_members() && {
  if (auto* s = std::get_if<std::string>(&v)) return {std::move(*s)};
  return std::move(std::get<std::vector<std::string>>(v));
}

bool is_default_model_tier_root(std::string_view name) {
  return name == kTierRootFull || name == kTierRootMini || name == kTierRootNano;
}

bool is_shipped_model_group_name(std::string_view text) {
  if (auto n = core::ModelGroupName::make(text); n && is_default_model_tier_root(n->as_str())) return true;
  return std::ranges::find(kReservedGroups, text) != std::end(kReservedGroups);
}

AuthoredModelGroups builtin_model_groups(const std::optional<std::string>& full, const std::optional<std::string>& mini,
                                         const std::optional<std::string>& nano) {
  AuthoredModelGroups groups;
  if (!full) return groups;
  const std::string to_full = "@mg:" + std::string(kTierRootFull);
  const std::string to_mini = "@mg:" + std::string(kTierRootMini);
  insert_named(groups, kTierRootFull, *full);
  insert_named(groups, kTierRootMini, mini ? *mini : to_full);
  insert_named(groups, kTierRootNano, nano ? *nano : to_mini);
  for (std::size_t i = 0; i < std::size(kReservedGroups); ++i)
    insert_named(groups, kReservedGroups[i], "@mg:ostrawind:default_model_" + std::string(kReservedTargets[i]));
  return groups;
}

AuthoredModelGroups select_group_winners(const AuthoredModelGroups& shipped, const AuthoredModelGroups& first,
                                         const AuthoredModelGroups& second) {
  AuthoredModelGroups out = shipped;
  for (const auto& [name, value] : first) out.insert_or_assign(name, value);
  for (const auto& [name, value] : second) out.insert_or_assign(name, value);
  return out;
}

std::optional<std::string_view> parse_group_reference(std::string_view member) {
  for (std::string_view prefix : kReferencePrefixes)
    if (member.starts_with(prefix)) return member.substr(prefix.size());
  return std::nullopt;
}

std::optional<std::string> validate_leaf_selector(std::string_view member) {
  const std::string_view t = base::trim_unicode_whitespace(member);
  if (t.empty()) return "selector must not be empty";
  for (std::size_t i = 0; i < t.size();) {
    if (base::is_unicode_whitespace(core::next_code_point(t, i))) return "selector must not contain whitespace";
  }
  if (t.starts_with('@') || parse_group_reference(t)) return "group references must be the complete member value";
  if (auto r = validate_selector_syntax(t); !r) return r.error().display();
  return std::nullopt;
}

GroupEvaluationError GroupEvaluationError::from_unavailable(const UnavailableLeaf& leaf) {
  if (leaf.requires_dynamic_catalog) return {RequiresDynamicCatalog{leaf.selector, leaf.chain}};
  return {UnavailableSelector{leaf.selector, leaf.chain}};
}

std::string GroupEvaluationError::display() const {
  using core::debug_quote;
  struct Display {
    std::string operator()(const EmptyGroup& e) const {
      return "model group " + debug_quote(e.group) + " must contain at least one member";
    }
    std::string operator()(const InvalidLeaf& e) const {
      return "model group " + debug_quote(e.group) + " has invalid leaf " + debug_quote(e.member) + ": " + e.message;
    }
    std::string operator()(const UnknownReference& e) const {
      return "model group reference " + debug_quote(e.name) + " is unknown (chain: " + chain_text(e.chain) + ")";
    }
    std::string operator()(const Cycle& e) const {
      return "model group cycle at " + debug_quote(e.name) + " (chain: " + chain_text(e.chain) + ")";
    }
    std::string operator()(const UnavailableSelector& e) const {
      return "model selector " + debug_quote(e.selector) + " is unavailable (chain: " + chain_text(e.chain) + ")";
    }
    std::string operator()(const RequiresDynamicCatalog& e) const {
      return "model selector " + debug_quote(e.selector) + " requires dynamic catalog discovery (chain: " +
             chain_text(e.chain) + ")";
    }
    std::string operator()(const Other& e) const { return e.message; }
  };
  return std::visit(Display{}, v);
}

std::expected<core::ResolvedRouteV1, GroupEvaluationError> EvaluatedModelGroup::route(std::size_t current_position) const {
  std::vector<std::string> selectors;
  selectors.reserve(available.size());
  for (const auto& leaf : available) selectors.push_back(leaf.selector);
  auto route = core::ResolvedRouteV1::make(target, std::move(selectors), current_position);
  if (!route) return std::unexpected(GroupEvaluationError{GroupEvaluationError::Other{route.error().display()}});
  return std::move(*route);
}

std::expected<EvaluatedModelGroup, GroupEvaluationError> evaluate_group(const AuthoredModelGroups& groups,
                                                                        const core::ModelGroupName& root,
                                                                        const LeafClassifier& classify) {
  using E = GroupEvaluationError;
  auto root_it = groups.find(root);
  if (root_it == groups.end()) return std::unexpected(E{E::UnknownReference{root.as_str(), {root.as_str()}}});
  struct Frame {
    std::string name;
    std::vector<std::string_view> members;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({root.as_str(), root_it->second.members(), 0});
  if (stack.back().members.empty()) return std::unexpected(E{E::EmptyGroup{root.as_str()}});
  std::vector<std::string> path{root.as_str()};
  std::set<std::string, std::less<>> on_path{root.as_str()};
  EvaluatedModelGroup out{core::SelectionTargetV1{core::SelectionTargetV1::Group{root}}, root, {}, {}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.members.size()) {
      stack.pop_back();
      on_path.erase(path.back());
      path.pop_back();
      continue;
    }
    const std::string_view member = top.members[top.next++];
    if (auto ref = parse_group_reference(member)) {
      auto name = core::ModelGroupName::make(*ref);
      if (!name) return std::unexpected(E{E::InvalidLeaf{top.name, std::string(member), name.error().display()}});
      std::vector<std::string> chain = path;
      chain.push_back(name->as_str());
      if (on_path.contains(name->as_str())) return std::unexpected(E{E::Cycle{name->as_str(), std::move(chain)}});
      auto it = groups.find(*name);
      if (it == groups.end()) return std::unexpected(E{E::UnknownReference{name->as_str(), std::move(chain)}});
      auto members = it->second.members();
      if (members.empty()) return std::unexpected(E{E::EmptyGroup{name->as_str()}});
      path.push_back(name->as_str());
      on_path.insert(name->as_str());
      stack.push_back({name->as_str(), std::move(members), 0});   // `top` is not used past this point
      continue;
    }
    if (auto bad = validate_leaf_selector(member)) return std::unexpected(E{E::InvalidLeaf{top.name, std::string(member), *bad}});
    switch (classify(member)) {
      case LeafAvailability::Available:
        if (out.available.size() >= std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(E{E::Other{"model group has too many members"}});
        out.available.push_back({std::string(member), static_cast<std::uint32_t>(out.available.size())});
        break;
      case LeafAvailability::PendingDiscovery: out.unavailable.push_back({std::string(member), path, true}); break;
      case LeafAvailability::Unavailable: out.unavailable.push_back({std::string(member), path, false}); break;
    }
  }
  return out;
}

}  // namespace ow::config
