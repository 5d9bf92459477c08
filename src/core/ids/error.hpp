// Error: the error type of the shared core types. Each case displays as its fixed prefix and
// cause; the message case displays its text alone.
#pragma once

#include <string>
#include <variant>

#include "base/uuid.hpp"
#include "core/ids/session_id.hpp"

namespace ow::core {

struct Error {
  struct InvalidSessionId {
    SessionIdParseError cause;
    friend bool operator==(const InvalidSessionId&, const InvalidSessionId&) = default;
  };
  struct InvalidUuid {
    base::UuidError cause;
    friend bool operator==(const InvalidUuid&, const InvalidUuid&) = default;
  };
  struct Io {
    std::string cause;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    std::string cause;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  std::variant<InvalidSessionId, InvalidUuid, Io, Json, Message> kind;

  static Error message(std::string text) { return Error{Message{std::move(text)}}; }

  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ow::core
