// The copy constructor and copy assignment of DaemonEvent, in a file of their own: each visits all 78 kinds, and
// with the other special members in one file it took a minute to compile.
#include "core/event/daemon_event.hpp"

namespace ow::core {

DaemonEvent::DaemonEvent(const DaemonEvent&) = default;

// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
DaemonEvent& DaemonEvent::operator=(const DaemonEvent& other) {
  if (this != &other) *this = DaemonEvent(other);
  return *this;
}

}  // namespace ow::core
