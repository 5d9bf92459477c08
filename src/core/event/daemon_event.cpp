#include "core/event/daemon_event.hpp"

#include "base/record/meta.hpp"

namespace ow::core {
namespace {

const rl::UnionMeta& event_meta() {
  return static_cast<const rl::UnionOps&>(ow_rl_ops(rl::tag_t<DaemonEvent>{})).meta();
}

template <class K>
K& unboxed(K& k) {
  return k;
}
template <class K>
K& unboxed(rl::Box<K>& k) {
  return *k;
}

}  // namespace

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<DaemonEvent::Kind>);
static_assert(!std::is_nothrow_move_assignable_v<DaemonEvent::Kind>);

DaemonEvent::DaemonEvent(DaemonEvent&&) noexcept = default;
DaemonEvent& DaemonEvent::operator=(DaemonEvent&&) = default;
DaemonEvent::~DaemonEvent() = default;

std::string_view DaemonEvent::type_name() const { return event_meta().variants[v.index()].tag; }

const std::vector<std::string_view>& daemon_event_type_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& variant : event_meta().variants) out.push_back(variant.tag);
    return out;
  }();
  return names;
}

void DaemonEvent::stamp_subagent_scope(std::string_view handle) {
  std::visit(
      [&](auto& alternative) {
        auto& kind = unboxed(alternative);
        using K = std::remove_cvref_t<decltype(kind)>;
        // The notice's producer names its sub-agent itself; a relaying sender must not.
        if constexpr (requires { kind.subagent_handle; } && !std::is_same_v<K, SubagentCompactionNotice>) {
          if (!kind.subagent_handle) kind.subagent_handle = std::string(handle);
        }
      },
      v);
}

}  // namespace ow::core
