#include "core/ids/error.hpp"

namespace ow::core {

std::string Error::display() const {
  struct Visitor {
    std::string operator()(const InvalidSessionId& e) const { return "invalid session id: " + e.cause.display(); }
    std::string operator()(const InvalidUuid& e) const { return "invalid uuid: " + e.cause.display(); }
    std::string operator()(const Io& e) const { return "io error: " + e.cause; }
    std::string operator()(const Json& e) const { return "json error: " + e.cause; }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace ow::core
