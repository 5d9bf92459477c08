// Stand-in for the item metadata of the API wire types that history items merge in, built
// whole from its description. It lives in its own namespace so the wire record can replace it
// without clashing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"

namespace ow::core::state_standin {

// Merged into every known session history item, after its tag.
struct HistoryItemMeta {
  std::uint64_t projected_index = 0;
  std::optional<std::uint64_t> raw_history_index;   // written as null when absent
  std::string item_id;
  friend bool operator==(const HistoryItemMeta&, const HistoryItemMeta&) = default;
};
OW_RL_DECLARE(HistoryItemMeta);

}  // namespace ow::core::state_standin
