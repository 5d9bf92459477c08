// The error of a failed read: serde's wording, its class (malformed text vs. wrong shape)
// and, when the input was JSON text, where in the text it was found.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/record/json_tree.hpp"

namespace ow::rl {

struct ReadError {
  enum class Class { syntax, eof, data };
  Class cls = Class::data;
  std::string message;
  std::optional<SourcePos> pos;   // absent when read from an in-memory value

  // The message, plus " at line L column C" when there is a position.
  std::string display() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Thrown by from_json / from_value; what() is the display text.
class ReadFailure : public std::runtime_error {
 public:
  explicit ReadFailure(ReadError e) : std::runtime_error(e.display()), error_(std::move(e)) {}
  const ReadError& error() const { return error_; }

 private:
  ReadError error_;
};

}  // namespace ow::rl
