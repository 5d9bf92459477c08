// One element of a history page: a known history item, or any other JSON value kept exactly
// as read (an item kind added by a later version). Generic over the known item type, which
// lives with the history model; its records file includes session_history_item_ops.hpp and
// instantiates the codec with OW_WIRE_DEFINE_SESSION_HISTORY_ITEM.
#pragma once

#include "base/record/decl.hpp"

namespace ow::core {

template <class Known>
struct SessionHistoryItemOf {
  rl::KnownOr<Known> item;
  friend bool operator==(const SessionHistoryItemOf&, const SessionHistoryItemOf&) = default;
};
template <class Known>
const rl::TypeOps& ow_rl_ops(rl::tag_t<SessionHistoryItemOf<Known>>);

}  // namespace ow::core
