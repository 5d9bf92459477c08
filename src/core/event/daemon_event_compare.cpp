// The comparison of DaemonEvent, in a file of its own: it visits all 78 kinds, and with the
// special members in one file it took a minute to compile.
#include "core/event/daemon_event.hpp"

namespace ow::core {

bool operator==(const DaemonEvent& a, const DaemonEvent& b) { return a.v == b.v; }

}  // namespace ow::core
