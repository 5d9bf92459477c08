// The document tree every configuration format is read into: null, boolean, number, string,
// array and object, with object members in document order and repeated keys kept (so the
// typed reader can refuse them), and the source position of each value when it came from text.
// Unlike rl::JsonTree it is mutable: migration, substitution and the layer merge edit it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/read_error.hpp"
#include "base/try.hpp"

namespace ow::config {

enum class DocumentKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

// Line and column of a value's first character, both from 1; line 0 when the value was made
// in memory rather than read.
using SourcePos = rl::SourcePos;

struct DocumentMember;

class DocumentValue {
 public:
  DocumentValue() = default;   // null
  static DocumentValue boolean(bool v);
  static DocumentValue from_u64(std::uint64_t v);
  // Negative values are kept as i64; others become u64, as JSON numbers are classified.
  static DocumentValue from_i64(std::int64_t v);
  // Callers pass finite values only: the JSON value model has no infinities or NaN.
  static DocumentValue from_f64(double v);
  static DocumentValue string(std::string v);
  static DocumentValue array(std::vector<DocumentValue> items = {});
  static DocumentValue object(std::vector<DocumentMember> members = {});

  DocumentKind kind() const { return kind_; }
  bool is_null() const { return kind_ == DocumentKind::null; }
  bool is_bool() const { return kind_ == DocumentKind::boolean; }
  bool is_number() const {
    return kind_ == DocumentKind::u64 || kind_ == DocumentKind::i64 || kind_ == DocumentKind::f64;
  }
  bool is_string() const { return kind_ == DocumentKind::string; }
  bool is_array() const { return kind_ == DocumentKind::array; }
  bool is_object() const { return kind_ == DocumentKind::object; }

  // Accessors that name a kind require a value of that kind (as_f64 also converts integers).
  bool as_bool() const { return bits_ != 0; }
  std::uint64_t as_u64() const { return bits_; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits_); }
  double as_f64() const;
  const std::string& as_string() const { return text_; }
  std::string& as_string() { return text_; }
  const std::vector<DocumentValue>& items() const { return items_; }
  std::vector<DocumentValue>& items() { return items_; }
  const std::vector<DocumentMember>& members() const { return members_; }
  std::vector<DocumentMember>& members() { return members_; }

  // Object lookups find the first member of that key; null when absent or not an object.
  const DocumentValue* find(std::string_view key) const;
  DocumentValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the first member of that key in place, or appends one; returns the stored value.
  DocumentValue& set(std::string_view key, DocumentValue value);
  // Removes every member of that key; returns whether there was one.
  bool erase(std::string_view key);

  SourcePos pos() const { return pos_; }
  void set_pos(SourcePos pos) { pos_ = pos; }

  // Structural equality; positions are ignored, repeated keys compared in order.
  friend bool operator==(const DocumentValue& a, const DocumentValue& b);

 private:
  DocumentKind kind_ = DocumentKind::null;
  std::uint64_t bits_ = 0;   // boolean, integer bits or double bits
  SourcePos pos_;
  std::string text_;
  std::vector<DocumentValue> items_;
  std::vector<DocumentMember> members_;
};

struct DocumentMember {
  std::string key;
  DocumentValue value;
  SourcePos key_pos;
  friend bool operator==(const DocumentMember& a, const DocumentMember& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Sends the value through a record-layer serializer; repeated keys are written as they are.
void serialize_document(const DocumentValue& v, rl::Serializer& out);
// Compact JSON text (repeated keys kept).
std::string to_json_text(const DocumentValue& v);
// The value as a record-layer tree, repeated keys kept. Positions in it refer to the compact
// text, not to the document's source. Fails only beyond the JSON parser's nesting limit.
std::expected<rl::JsonTree, rl::JsonSyntaxError> to_json_tree(const DocumentValue& v);
// From a node of a parsed JSON tree, with its positions when the tree has a source.
DocumentValue from_json_node(rl::JsonNode n);

namespace detail {
std::expected<void, rl::ReadError> read_document_into(const rl::TypeOps& t, void* out, const DocumentValue& v,
                                                      const rl::UnknownKeySink* sink);
}  // namespace detail

// Reads a declared record from a document. A document is a value, not text, so errors carry
// no position (a merged tree mixes files; a position would name the wrong one).
template <class T>
std::expected<T, rl::ReadError> read_document(const DocumentValue& v) {
  T out{};
  OW_TRY(detail::read_document_into(ow_rl_ops(rl::tag_t<T>{}), &out, v, nullptr));
  return out;
}
// The tracking form: `sink` receives the path of every skipped unknown member ("$.x").
template <class T>
std::expected<T, rl::ReadError> read_document_tracked(const DocumentValue& v, const rl::UnknownKeySink& sink) {
  T out{};
  OW_TRY(detail::read_document_into(ow_rl_ops(rl::tag_t<T>{}), &out, v, &sink));
  return out;
}

}  // namespace ow::config
