// Sizes the request diagnostics report: a value's compact JSON length, and the length of a list
// written as a JSON array from its items' lengths. Shared by the dialects' collectors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/record/api.hpp"
#include "providers/bounds.hpp"
#include "providers/provider.hpp"

namespace ow::providers {

// The items, n - 1 commas and two brackets (2 for an empty list); saturating.
inline std::uint64_t array_bytes(const std::vector<std::uint64_t>& lengths) {
  std::uint64_t total = lengths.empty() ? 2 : lengths.size() + 1;
  for (auto n : lengths) total = saturating_add(total, n);
  return total;
}

template <class T>
std::optional<std::uint64_t> json_size(const T& value) {
  auto text = rl::try_to_json(value);
  if (!text) return std::nullopt;
  return text->size();
}

// The whole body's compact length and the collection status; on a write failure, `failed` with
// the length of the failure's text.
template <class Body>
void record_whole_body(ProviderRequestDiagnostics& d, const Body& body) {
  auto whole = rl::try_to_json(body);
  if (whole) {
    d.serialized_body_bytes = whole->size();
    d.collection_status = RequestDiagnosticsCollectionStatus::collected;
  } else {
    d.collection_status = RequestDiagnosticsCollectionStatus::failed;
    d.failed_reason_char_length = char_count(whole.error().what());
  }
}

}  // namespace ow::providers
