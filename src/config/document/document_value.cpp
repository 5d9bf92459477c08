#include "config/document/document_value.hpp"

#include <bit>
#include <utility>

#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"

namespace ow::config {

DocumentValue DocumentValue::boolean(bool v) {
  DocumentValue d;
  d.kind_ = DocumentKind::boolean;
  d.bits_ = v ? 1 : 0;
  return d;
}

DocumentValue DocumentValue::from_u64(std::uint64_t v) {
  DocumentValue d;
  d.kind_ = DocumentKind::u64;
  d.bits_ = v;
  return d;
}

DocumentValue DocumentValue::from_i64(std::int64_t v) {
  if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
  DocumentValue d;
  d.kind_ = DocumentKind::i64;
  d.bits_ = static_cast<std::uint64_t>(v);
  return d;
}

DocumentValue DocumentValue::from_f64(double v) {
  DocumentValue d;
  d.kind_ = DocumentKind::f64;
  d.bits_ = std::bit_cast<std::uint64_t>(v);
  return d;
}

DocumentValue DocumentValue::string(std::string v) {
  DocumentValue d;
  d.kind_ = DocumentKind::string;
  d.text_ = std::move(v);
  return d;
}

DocumentValue DocumentValue::array(std::vector<DocumentValue> items) {
  DocumentValue d;
  d.kind_ = DocumentKind::array;
  d.items_ = std::move(items);
  return d;
}

DocumentValue DocumentValue::object(std::vector<DocumentMember> members) {
  DocumentValue d;
  d.kind_ = DocumentKind::object;
  d.members_ = std::move(members);
  return d;
}

double DocumentValue::as_f64() const {
  switch (kind_) {
    case DocumentKind::u64: return static_cast<double>(bits_);
    case DocumentKind::i64: return static_cast<double>(static_cast<std::int64_t>(bits_));
    default: return std::bit_cast<double>(bits_);
  }
}

const DocumentValue* DocumentValue::find(std::string_view key) const {
  if (kind_ != DocumentKind::object) return nullptr;
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

DocumentValue* DocumentValue::find(std::string_view key) {
  return const_cast<DocumentValue*>(std::as_const(*this).find(key));
}

DocumentValue& DocumentValue::set(std::string_view key, DocumentValue value) {
  if (DocumentValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.push_back(DocumentMember{std::string(key), std::move(value), {}});
  return members_.back().value;
}

bool DocumentValue::erase(std::string_view key) {
  return std::erase_if(members_, [&](const DocumentMember& m) { return m.key == key; }) > 0;
}

bool operator==(const DocumentValue& a, const DocumentValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case DocumentKind::null: return true;
    case DocumentKind::boolean:
    case DocumentKind::u64:
    case DocumentKind::i64: return a.bits_ == b.bits_;
    case DocumentKind::f64: return a.as_f64() == b.as_f64();
    case DocumentKind::string: return a.text_ == b.text_;
    case DocumentKind::array: return a.items_ == b.items_;
    case DocumentKind::object: return a.members_ == b.members_;
  }
  return false;
}

void serialize_document(const DocumentValue& v, rl::Serializer& out) {
  switch (v.kind()) {
    case DocumentKind::null: out.unit(); return;
    case DocumentKind::boolean: out.boolean(v.as_bool()); return;
    case DocumentKind::u64: out.u64(v.as_u64()); return;
    case DocumentKind::i64: out.i64(v.as_i64()); return;
    case DocumentKind::f64: out.f64(v.as_f64()); return;
    case DocumentKind::string: out.str(v.as_string()); return;
    case DocumentKind::array:
      out.begin_seq(v.items().size());
      for (const auto& item : v.items()) serialize_document(item, out);
      out.end_seq();
      return;
    case DocumentKind::object:
      out.begin_map(v.members().size());
      for (const auto& m : v.members()) {
        out.str(m.key);
        serialize_document(m.value, out);
      }
      out.end_map();
      return;
  }
}

std::string to_json_text(const DocumentValue& v) {
  std::string out;
  rl::JsonWriter writer(out);
  serialize_document(v, writer);
  return out;
}

std::expected<rl::JsonTree, rl::JsonSyntaxError> to_json_tree(const DocumentValue& v) {
  // The compact text of a document is valid JSON; only nesting beyond the parser's limit fails.
  return rl::parse_json_text(to_json_text(v));
}

namespace {

// Positions of a tree's nodes in visiting order, which only moves forward through the source:
// one pass over the text instead of a rescan from the start for every node.
class PositionCursor {
 public:
  explicit PositionCursor(std::string_view source) : source_(source) {}
  // The position serde_json reports for an error peeked at `index` (as rl::JsonNode does).
  SourcePos at(std::size_t index) {
    index = std::min(index, source_.size());
    if (index < offset_) offset_ = line_start_ = line_ = 0;   // never in pre-order; stays correct
    for (; offset_ < index; ++offset_)
      if (source_[offset_] == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
    return {static_cast<std::uint32_t>(1 + line_), static_cast<std::uint32_t>(index - line_start_)};
  }

 private:
  std::string_view source_;
  std::size_t offset_ = 0;
  std::size_t line_start_ = 0;
  std::size_t line_ = 0;
};

DocumentValue from_node(rl::JsonNode n, PositionCursor* cursor) {
  const SourcePos pos = cursor ? cursor->at(n.begin_offset() + 1) : SourcePos{};
  DocumentValue out;
  switch (n.kind()) {
    case rl::NodeKind::null: break;
    case rl::NodeKind::boolean: out = DocumentValue::boolean(n.as_bool()); break;
    case rl::NodeKind::u64: out = DocumentValue::from_u64(n.as_u64()); break;
    case rl::NodeKind::i64: out = DocumentValue::from_i64(n.as_i64()); break;
    case rl::NodeKind::f64: out = DocumentValue::from_f64(n.as_f64()); break;
    case rl::NodeKind::string: out = DocumentValue::string(std::string(n.as_string())); break;
    case rl::NodeKind::array: {
      std::vector<DocumentValue> items;
      items.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) items.push_back(from_node(n.element(i), cursor));
      out = DocumentValue::array(std::move(items));
      break;
    }
    case rl::NodeKind::object: {
      std::vector<DocumentMember> members;
      members.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) {
        SourcePos key_pos = cursor ? cursor->at(n.key_node(i).begin_offset() + 1) : SourcePos{};
        members.push_back(DocumentMember{std::string(n.key(i)), from_node(n.value(i), cursor), key_pos});
      }
      out = DocumentValue::object(std::move(members));
      break;
    }
  }
  if (cursor) out.set_pos(pos);
  return out;
}

}  // namespace

DocumentValue from_json_node(rl::JsonNode n) {
  if (!n.has_source()) return from_node(n, nullptr);
  PositionCursor cursor(n.tree_source());
  return from_node(n, &cursor);
}

namespace detail {

std::expected<void, rl::ReadError> read_document_into(const rl::TypeOps& t, void* out, const DocumentValue& v,
                                                      const rl::UnknownKeySink* sink) {
  auto text = to_json_tree(v);
  if (!text) return std::unexpected(rl::ReadError{rl::ReadError::Class::data, text.error().message, std::nullopt});
  // Read as a value, as serde reads a parsed document: its wording, no positions.
  const rl::JsonTree tree = rl::tree_without_source(*text);
  return sink ? rl::detail::read_node_tracked(t, out, tree.root(), *sink) : rl::detail::read_node(t, out, tree.root());
}

}  // namespace detail
}  // namespace ow::config
