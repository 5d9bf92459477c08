// Ordered maps of request option assignments, the two named sets built from them (effective
// options, non-default explicit options) and the per-request timing policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/record/decl.hpp"
#include "core/options/request_option_values.hpp"

namespace ow::core {

// Keys unique, in ascending byte order; no bound on the entry count and no declaration checks.
class RequestOptionAssignmentMap {
 public:
  using Map = std::map<RequestOptionKey, RequestOptionValue>;

  RequestOptionAssignmentMap() = default;
  std::size_t len() const { return entries_.size(); }
  bool is_empty() const { return entries_.empty(); }
  const Map& iter() const { return entries_; }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  const RequestOptionValue* get(const RequestOptionKey& key) const;
  std::optional<RequestOptionValue> insert(RequestOptionKey key, RequestOptionValue value);
  std::optional<RequestOptionValue> remove(const RequestOptionKey& key);
  // Lays `other` over this map: on a shared key the argument's value wins.
  void merge(const RequestOptionAssignmentMap& other);

  friend bool operator==(const RequestOptionAssignmentMap&, const RequestOptionAssignmentMap&) = default;

 private:
  Map entries_;
};
OW_RL_DECLARE(RequestOptionAssignmentMap);

// The values sent with the provider request, after defaults and explicit values are resolved.
struct EffectiveRequestOptions {
  RequestOptionAssignmentMap map;
  friend bool operator==(const EffectiveRequestOptions&, const EffectiveRequestOptions&) = default;
};
OW_RL_DECLARE(EffectiveRequestOptions);

// The explicitly assigned options whose values differ from their defaults.
struct NondefaultExplicitOptions {
  RequestOptionAssignmentMap map;
  friend bool operator==(const NondefaultExplicitOptions&, const NondefaultExplicitOptions&) = default;
};
OW_RL_DECLARE(NondefaultExplicitOptions);

// Per-request timing overrides in whole seconds; the flag switches off the veto of fast retries.
struct RequestTimingPolicy {
  std::optional<std::uint64_t> stream_idle_timeout_secs;
  std::optional<std::uint64_t> first_event_timeout_secs;
  std::optional<std::uint64_t> total_timeout_secs;
  bool disable_fast_retry_veto = false;
  friend bool operator==(const RequestTimingPolicy&, const RequestTimingPolicy&) = default;
};
OW_RL_DECLARE(RequestTimingPolicy);

}  // namespace ow::core
