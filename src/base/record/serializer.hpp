// The serde-style event visitor that every record writer drives. Sinks turn the events into
// compact or pretty JSON text, Boost.JSON values or the revision fingerprint; a record's write
// routine is compiled once and works for all of them.
#pragma once

#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace ow::rl {

class JsonWriter;

// A value that cannot be written, e.g. "path contains invalid UTF-8 characters".
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Serializer {
 public:
  virtual ~Serializer() = default;

  virtual void unit() = 0;   // null of a generic JSON value
  virtual void none() = 0;   // an absent optional written as null
  virtual void some() = 0;   // prefix of a present optional; JSON sinks ignore it
  virtual void boolean(bool v) = 0;
  virtual void i32(std::int32_t v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void u8(std::uint8_t v) = 0;
  virtual void u16(std::uint16_t v) = 0;
  virtual void u32(std::uint32_t v) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void f32(float v) = 0;    // shortest digits in serde_json's layout; non-finite -> null
  virtual void f64(double v) = 0;
  virtual void str(std::string_view utf8) = 0;

  // Externally tagged enum shapes. newtype_variant is followed by exactly one value;
  // begin_struct_variant by fields and one end_struct.
  virtual void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) = 0;
  virtual void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) = 0;

  virtual void begin_seq(std::optional<std::size_t> len) = 0;
  virtual void end_seq() = 0;
  // Entries alternate: key (str(), or an integer that JSON sinks quote) then value.
  virtual void begin_map(std::optional<std::size_t> len) = 0;
  virtual void end_map() = 0;

  virtual void begin_struct(std::string_view name, std::size_t fields) = 0;
  virtual void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                                    std::size_t fields) = 0;
  virtual void field(std::string_view name) = 0;   // followed by exactly one value
  virtual void end_struct() = 0;

  // Splices a complete, valid JSON value verbatim (raw-text members). Sinks that cannot
  // take raw text refuse it.
  virtual void raw_json(std::string_view text) {
    (void)text;
    throw WriteError("raw JSON text is not supported by this serializer");
  }

  // The compact JSON text sink, if this is one: record writers then append their text
  // directly instead of sending one event per member.
  virtual JsonWriter* compact_json() { return nullptr; }
};

using ::ow::base::is_valid_utf8;

}  // namespace ow::rl
