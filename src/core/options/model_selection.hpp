// What a model selection points at (a concrete selector, a model group or a legacy tier) and
// the validated ordered route of concrete candidates it resolves to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

struct ModelGroupNameError {
  enum class Kind { Empty, TooLong, ContainsNul, Invalid };
  Kind kind = Kind::Empty;
  std::size_t length = 0;   // TooLong
  std::string name;         // Invalid
  std::string display() const;
  friend bool operator==(const ModelGroupNameError&, const ModelGroupNameError&) = default;
};

// Non-empty, at most 128 bytes, no NUL; after removing one "ostrawind:" prefix: [a-z][a-z0-9_-]*.
class ModelGroupName {
 public:
  static constexpr std::size_t kMaxBytes = 128;
  static constexpr std::string_view kReservedPrefix = "ostrawind:";
  ModelGroupName() = default;   // only as a target of reading
  static std::expected<ModelGroupName, ModelGroupNameError> make(std::string_view text);
  const std::string& as_str() const { return text_; }
  bool is_reserved() const { return text_.starts_with(kReservedPrefix); }
  friend auto operator<=>(const ModelGroupName&, const ModelGroupName&) = default;
  friend bool operator==(const ModelGroupName&, const ModelGroupName&) = default;

 private:
  explicit ModelGroupName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(ModelGroupName);

struct SelectionTargetV1 {
  struct Concrete {
    std::string selector;
    friend bool operator==(const Concrete&, const Concrete&) = default;
  };
  struct Group {
    ModelGroupName group;
    friend bool operator==(const Group&, const Group&) = default;
  };
  struct LegacyTier {
    std::string tier;
    friend bool operator==(const LegacyTier&, const LegacyTier&) = default;
  };
  std::variant<Concrete, Group, LegacyTier> v;
  // The one field's text, whatever the kind.
  std::string display() const;
  friend bool operator==(const SelectionTargetV1&, const SelectionTargetV1&) = default;
};
OW_RL_DECLARE(SelectionTargetV1);

struct RouteError {
  enum class Kind { NoCandidates, PositionOutOfRange, TooManyCandidates, OccurrenceOutOfRange, CurrentIdentityMismatch };
  Kind kind = Kind::NoCandidates;
  std::uint64_t position = 0;   // PositionOutOfRange
  std::uint64_t count = 0;      // PositionOutOfRange, OccurrenceOutOfRange
  std::string selector;         // OccurrenceOutOfRange
  std::uint64_t ordinal = 0;    // OccurrenceOutOfRange
  std::string display() const;
  friend bool operator==(const RouteError&, const RouteError&) = default;
};

struct RouteCandidateV1 {
  std::string selector;
  std::uint32_t position = 0;
  std::uint32_t occurrence_ordinal = 0;   // 1-based; 0 = not recorded
  std::uint32_t occurrence_count = 0;
  friend bool operator==(const RouteCandidateV1&, const RouteCandidateV1&) = default;
};
OW_RL_DECLARE(RouteCandidateV1);

// One route position named by its selector and its occurrence among equal selectors.
struct RoutePositionIdentityV1 {
  std::string selector;
  std::uint32_t occurrence_ordinal = 0;
  friend bool operator==(const RoutePositionIdentityV1&, const RoutePositionIdentityV1&) = default;
};
OW_RL_DECLARE(RoutePositionIdentityV1);

// Read from JSON without checks; the routing snapshot's validation decides what is acceptable.
struct ResolvedRouteV1 {
  SelectionTargetV1 target;
  std::vector<RouteCandidateV1> candidates;
  std::uint32_t current_position = 0;

  static std::expected<ResolvedRouteV1, RouteError> make(SelectionTargetV1 target, std::vector<std::string> selectors,
                                                         std::size_t current_position);
  // Requires current_position below the candidate count.
  const std::string& current() const { return candidates.at(current_position).selector; }
  friend bool operator==(const ResolvedRouteV1&, const ResolvedRouteV1&) = default;
};
OW_RL_DECLARE(ResolvedRouteV1);

}  // namespace ow::core
