// The comparison of Message, in a file of its own: it visits all 34 kinds, and with the
// special members in one file it took half a minute to compile.
#include "core/message/message.hpp"

namespace ow::core {

bool operator==(const Message& a, const Message& b) { return a.value == b.value; }

}  // namespace ow::core
