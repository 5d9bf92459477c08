// Immutable tree of one JSON document, parsed strictly like serde_json: every object member
// is kept (duplicates too) in document order, numbers keep their kind (u64 / i64 / f64),
// and every node knows its byte span in the source for positions and raw text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json { class value; }

namespace ow::rl {

class Serializer;

enum class NodeKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

// Line and column as serde_json reports them: line 1-based, column counted in bytes.
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

namespace detail {
struct JsonNodeData {
  std::uint64_t payload = 0;   // number bits, bool, string offset in text, or first child slot
  std::uint32_t count = 0;     // string bytes, array elements or object members
  NodeKind kind = NodeKind::null;
  std::uint32_t begin = 0;     // byte span of the value in the source
  std::uint32_t end = 0;
};
struct JsonTreeData {
  std::string text;                     // the source (if any) followed by decoded strings
  std::size_t source_size = 0;
  bool has_source = false;
  std::vector<JsonNodeData> nodes;      // nodes[0] is the root
  std::vector<std::uint32_t> children;  // per container: elements, or key,value node pairs
  SourcePos position_of(std::size_t index) const;
};
}  // namespace detail

// A cheap view into a JsonTree; valid while any copy of the tree lives. Accessors that
// name a kind require the node to be of that kind (as_f64 also converts integers).
class JsonNode {
 public:
  JsonNode() = default;

  NodeKind kind() const { return node().kind; }
  bool is_null() const { return kind() == NodeKind::null; }
  bool is_number() const { return kind() == NodeKind::u64 || kind() == NodeKind::i64 || kind() == NodeKind::f64; }
  bool as_bool() const { return node().payload != 0; }
  std::uint64_t as_u64() const { return node().payload; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(node().payload); }
  double as_f64() const;
  std::string_view as_string() const {
    const auto& n = node();
    return {tree_->text.data() + n.payload, n.count};
  }

  std::size_t size() const { return node().count; }
  JsonNode element(std::size_t i) const { return child(node().payload + i); }
  std::string_view key(std::size_t i) const { return key_node(i).as_string(); }
  JsonNode key_node(std::size_t i) const { return child(node().payload + 2 * i); }
  JsonNode value(std::size_t i) const { return child(node().payload + 2 * i + 1); }

  bool has_source() const { return tree_->has_source; }
  std::size_t begin_offset() const { return node().begin; }
  std::size_t end_offset() const { return node().end; }
  // The value's exact text without surrounding white space; empty when !has_source().
  std::string_view source_text() const;
  // The whole source text of the node's tree (empty without a source).
  std::string_view tree_source() const { return {tree_->text.data(), tree_->source_size}; }
  // Position of the value's first byte, as serde_json reports an error peeked there.
  SourcePos begin_position() const { return tree_->position_of(node().begin + 1); }
  // Position just after the value, as serde_json reports an error found once the value was read.
  SourcePos end_position() const { return tree_->position_of(node().end); }

  // Position just before the value, where serde_json reports finding an array or object in
  // place of another type (it has not consumed the bracket yet).
  SourcePos before_position() const { return tree_->position_of(node().begin); }
  // Position after member i's key and the white space before its ':', where serde_json
  // reports unknown and duplicate fields.
  SourcePos after_key_position(std::size_t i) const;
  // Line and column of any byte offset of the source.
  SourcePos position_of(std::size_t offset) const { return tree_->position_of(offset); }

  // Identity within its tree (0 is the root).
  std::uint32_t index() const { return index_; }

 private:
  friend class JsonTree;
  friend struct JsonTreeBuilder;
  JsonNode(const detail::JsonTreeData* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::JsonNodeData& node() const { return tree_->nodes[index_]; }
  JsonNode child(std::size_t slot) const { return {tree_, tree_->children[slot]}; }

  const detail::JsonTreeData* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

class JsonTree {
 public:
  JsonTree() = default;   // empty: has no root
  JsonNode root() const { return {data_.get(), 0}; }
  bool has_source() const { return data_->has_source; }
  // The whole source text the tree was parsed from (empty without a source).
  std::string_view source() const { return {data_->text.data(), data_->source_size}; }
  // Line and column of a byte offset in the source, serde_json style.
  SourcePos position_of(std::size_t offset) const { return data_->position_of(offset); }

 private:
  friend struct JsonTreeBuilder;
  friend JsonTree tree_without_source(const JsonTree& tree);
  explicit JsonTree(std::shared_ptr<const detail::JsonTreeData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::JsonTreeData> data_;
};

struct JsonSyntaxError {
  enum class Class { syntax, eof };
  Class cls = Class::syntax;
  std::string message;   // serde_json's text, e.g. "expected `,` or `]`"
  SourcePos pos;
  std::string display() const;   // message + " at line L column C"
};

// Exactly one JSON value with optional white space around it. Texts of 4 GiB or more are refused.
std::expected<JsonTree, JsonSyntaxError> parse_json_text(std::string_view text);

// One value of a stream and the byte offset just after it.
struct JsonStreamValue {
  JsonNode value;
  std::size_t end_offset = 0;
};
// Consecutive JSON values read like serde_json's StreamDeserializer: white space between them
// is skipped; a number or literal must be followed by white space, a bracket, a quote, ','
// or ':' (else it is lost to "trailing characters"). Reading stops at the first error.
struct JsonStream {
  JsonTree tree;                         // owns the nodes of every value
  std::vector<JsonStreamValue> values;   // in text order, up to the error
  std::optional<JsonSyntaxError> error;  // positions count from the start of the text
  std::size_t error_offset = 0;          // where the failing value began
};
JsonStream parse_json_stream(std::string_view text);

// A tree without source; non-negative integers become u64 nodes like serde_json's numbers.
JsonTree tree_from_dom(const boost::json::value& v);
// The same tree read as an in-memory value (serde's Value semantics): no positions and no raw
// text, but, unlike a round trip through Boost.JSON, repeated keys are kept.
JsonTree tree_without_source(const JsonTree& tree);
// Objects keep member order; of duplicate keys the last value wins at the first key's position.
boost::json::value dom_from_node(JsonNode n);

// Writes the node through a serializer (numbers in their kind, members in document order).
void serialize_node(JsonNode n, Serializer& out);

}  // namespace ow::rl
