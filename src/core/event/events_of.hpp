#pragma once
// The events of one kind among others, in order (what a test of a run reads back).
#include <vector>

#include "core/event/daemon_event.hpp"

namespace ow::core {

template <class K>
std::vector<K> events_of(const std::vector<DaemonEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events)
    if (const K* k = e.template get_if<K>()) out.push_back(*k);
  return out;
}

}  // namespace ow::core
