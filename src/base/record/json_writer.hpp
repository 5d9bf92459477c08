// JSON text sink of the Serializer: compact or pretty text laid out exactly as serde_json
// writes it (escaping, two-space pretty form, ryu-style float digits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/serializer.hpp"

namespace boost::json { class value; }

namespace ow::rl {

// Appends `"..."` with serde_json's escaping; the text is taken as UTF-8 and not checked.
void append_json_string(std::string& out, std::string_view utf8);
// Shortest round-trip digits in serde_json's layout: 1.0, 0.1, 1e20, -0.0, 1.234e33; non-finite -> null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Appends to `out`, which must outlive the writer. Events must form one well-nested value
// (or several top-level values written back to back). Throws WriteError on events out of
// place and, when check_utf8 is set, on strings that are not valid UTF-8.
class JsonWriter final : public Serializer {
 public:
  enum class Style { compact, pretty };

  explicit JsonWriter(std::string& out, Style style = Style::compact);

  // Refuse str() arguments that are not valid UTF-8 with WriteError(message).
  void check_utf8(bool on, std::string message = "string contains invalid UTF-8 characters");

  void unit() override;
  void none() override;
  void some() override;
  void boolean(bool v) override;
  void i32(std::int32_t v) override;
  void i64(std::int64_t v) override;
  void u8(std::uint8_t v) override;
  void u16(std::uint16_t v) override;
  void u32(std::uint32_t v) override;
  void u64(std::uint64_t v) override;
  void f32(float v) override;
  void f64(double v) override;
  void str(std::string_view utf8) override;
  void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void begin_seq(std::optional<std::size_t> len) override;
  void end_seq() override;
  void begin_map(std::optional<std::size_t> len) override;
  void end_map() override;
  void begin_struct(std::string_view name, std::size_t fields) override;
  void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                            std::size_t fields) override;
  void field(std::string_view name) override;
  void end_struct() override;
  void raw_json(std::string_view text) override;
  JsonWriter* compact_json() override { return style_ == Style::compact ? this : nullptr; }

  // Direct writing (compact style only): between begin_direct() and end_direct() the caller
  // appends the text of exactly one value to out(); events sent meanwhile write values in place.
  std::string& out() { return out_; }
  void begin_direct();
  void end_direct();
  // A string value with the writer's escaping and UTF-8 check, appended directly.
  void append_string(std::string_view utf8) {
    if (check_utf8_ && !is_valid_utf8(utf8)) throw WriteError(utf8_message_);
    append_json_string(out_, utf8);
  }

  // True when every opened container has been closed.
  bool complete() const { return stack_.empty(); }

 private:
  enum class Frame : std::uint8_t { seq, map, record, newtype_variant, struct_variant, direct };
  struct Level {
    Frame frame;
    bool has_value = false;   // an element or member has been started
    bool expect_key = true;   // maps and records: the next event is a key
  };

  void before_value();
  void after_value();
  bool at_key() const;                   // a map expects its next key
  void key_text(std::string_view key);   // writes a quoted key and the separator after it
  void open(char bracket, Frame frame);
  void close(char bracket, Frame frame);
  void newline_indent();
  std::size_t depth() const;             // open braces and brackets
  template <typename T>
  void integer(T v);

  std::string& out_;
  Style style_;
  bool check_utf8_ = false;
  std::string utf8_message_;
  std::vector<Level> stack_;
};

// Walks a Boost.JSON value through a serializer: object members in their stored order, or
// sorted by key bytes at every level (a canonical text for hashing).
enum class KeyOrder { stored, sorted };
void serialize_dom(const boost::json::value& v, Serializer& out, KeyOrder order = KeyOrder::stored);

}  // namespace ow::rl
