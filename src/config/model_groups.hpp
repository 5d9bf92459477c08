// Model groups: named, ordered failover routes of model selectors and references to other
// groups. The twelve shipped groups, the overlay of shipped and authored definitions, leaf and
// reference syntax, the depth-first evaluation of one group into usable and unusable leaves,
// and the route an evaluated group publishes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/options/model_selection.hpp"

namespace ow::config {

// A group value keeps its authored shape: one selector, or a list of members.
struct ModelGroupValue {
  std::variant<std::string, std::vector<std::string>> v;
  // The ordered member view (a single selector is a list of one).
  std::vector<std::string_view> members() const;
  std::vector<std::string> into_members() &&;
  friend bool operator==(const ModelGroupValue&, const ModelGroupValue&) = default;
};
OW_RL_DECLARE(ModelGroupValue);

using AuthoredModelGroups = rl::ordered_map<core::ModelGroupName, ModelGroupValue>;

inline constexpr std::string_view kTierRootFull = "ostrawind:default_model_full";
inline constexpr std::string_view kTierRootMini = "ostrawind:default_model_mini";
inline constexpr std::string_view kTierRootNano = "ostrawind:default_model_nano";

bool is_default_model_tier_root(std::string_view name);
bool is_shipped_model_group_name(std::string_view text);

// The shipped groups; empty without a full-tier selection.
AuthoredModelGroups builtin_model_groups(const std::optional<std::string>& full, const std::optional<std::string>& mini,
                                         const std::optional<std::string>& nano);
// `second` beats `first`, both beat `shipped`; a name's value is replaced whole, in place.
AuthoredModelGroups select_group_winners(const AuthoredModelGroups& shipped, const AuthoredModelGroups& first,
                                         const AuthoredModelGroups& second);

// The referenced group's name (the text after "@modelgroup:", "@mg:", "modelgroup:" or "mg:").
std::optional<std::string_view> parse_group_reference(std::string_view member);
// Nothing for a valid leaf selector, else the reason.
std::optional<std::string> validate_leaf_selector(std::string_view member);

enum class LeafAvailability : std::uint8_t { Available, PendingDiscovery, Unavailable };
using LeafClassifier = std::function<LeafAvailability(std::string_view leaf)>;

struct AvailableLeaf {
  std::string selector;
  std::uint32_t ordinal = 0;
  friend bool operator==(const AvailableLeaf&, const AvailableLeaf&) = default;
};
struct UnavailableLeaf {
  std::string selector;
  std::vector<std::string> chain;   // from the evaluated group down to the group holding the leaf
  bool requires_dynamic_catalog = false;
  friend bool operator==(const UnavailableLeaf&, const UnavailableLeaf&) = default;
};

struct GroupEvaluationError {
  struct EmptyGroup {
    std::string group;
  };
  struct InvalidLeaf {
    std::string group;
    std::string member;
    std::string message;
  };
  struct UnknownReference {
    std::string name;
    std::vector<std::string> chain;
  };
  struct Cycle {
    std::string name;
    std::vector<std::string> chain;
  };
  struct UnavailableSelector {
    std::string selector;
    std::vector<std::string> chain;
  };
  struct RequiresDynamicCatalog {
    std::string selector;
    std::vector<std::string> chain;
  };
  struct Other {
    std::string message;
  };
  std::variant<EmptyGroup, InvalidLeaf, UnknownReference, Cycle, UnavailableSelector, RequiresDynamicCatalog, Other> v;
  // The error a caller makes for a group without usable leaves.
  static GroupEvaluationError from_unavailable(const UnavailableLeaf& leaf);
  std::string display() const;
};

struct EvaluatedModelGroup {
  core::SelectionTargetV1 target;
  core::ModelGroupName name;
  std::vector<AvailableLeaf> available;
  std::vector<UnavailableLeaf> unavailable;
  std::expected<core::ResolvedRouteV1, GroupEvaluationError> route(std::size_t current_position) const;
};

std::expected<EvaluatedModelGroup, GroupEvaluationError> evaluate_group(const AuthoredModelGroups& groups,
                                                                        const core::ModelGroupName& root,
                                                                        const LeafClassifier& classify);

}  // namespace ow::config
