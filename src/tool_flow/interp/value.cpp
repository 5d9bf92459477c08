#include "tool_flow/interp/value.hpp"

#include <vector>

namespace ow::tool_flow::interp {

// Members released while an object is destroyed queue here instead of being destroyed inside
// its destructor; the outermost release drains the queue in a loop.
void Object::destroy(Object* object) {
  static bool draining = false;
  static std::vector<Object*>* pending = new std::vector<Object*>();
  if (draining) {
    pending->push_back(object);
    return;
  }
  draining = true;
  delete object;
  while (!pending->empty()) {
    Object* next = pending->back();
    pending->pop_back();
    delete next;
  }
  draining = false;
}

}  // namespace ow::tool_flow::interp
