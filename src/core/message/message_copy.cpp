// The copy constructor and copy assignment of Message, in a file of their own: each visits all 34 kinds, and
// with the other special members in one file it took half a minute to compile.
#include "core/message/message.hpp"

namespace ow::core {

Message::Message(const Message&) = default;

// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
Message& Message::operator=(const Message& other) {
  if (this != &other) *this = Message(other);
  return *this;
}

}  // namespace ow::core
