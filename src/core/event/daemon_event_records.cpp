// Field table of DaemonEvent: the 78 kinds in declaration order with their members, the
// kinds' and members' descriptions, and the read-only names. The kinds are declared in
// daemon_event_turn_records.cpp and daemon_event_session_records.cpp.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/event/daemon_event.hpp"
#include "core/event/daemon_event_kind_tables.hpp"

namespace ow::core {

namespace {

template <std::size_t... I>
std::unique_ptr<rl::UnionOps> daemon_event_union(std::vector<rl::dsl::AltDecl> kinds, std::index_sequence<I...>) {
  return rl::dsl::tagged_union<&DaemonEvent::v>("DaemonEvent", std::move(kinds[I])...);
}

std::unique_ptr<rl::UnionOps> daemon_event_union() {
  std::vector<rl::dsl::AltDecl> kinds = detail::turn_event_kinds();
  std::vector<rl::dsl::AltDecl> session = detail::session_event_kinds();
  kinds.insert(kinds.end(), std::make_move_iterator(session.begin()), std::make_move_iterator(session.end()));
  // A kind declared twice or not at all fails here or in the union's own check of the order.
  if (kinds.size() != DaemonEvent::kKindCount) throw std::logic_error("every alternative needs a declaration");
  std::ranges::sort(kinds, {}, &rl::dsl::AltDecl::index);
  return daemon_event_union(std::move(kinds), std::make_index_sequence<DaemonEvent::kKindCount>{});
}

}  // namespace

OW_RL_DEFINE(DaemonEvent, daemon_event_union())

}  // namespace ow::core
