#include "base/record/api.hpp"

#include "base/record/dom_builder.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"

namespace ow::rl {

std::string ReadError::display() const {
  if (!pos) return message;
  return message + " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
}

namespace detail {

std::string write_text(const TypeOps& t, const void* v, bool pretty) {
  std::string out;
  out.reserve(256);   // most records fit; saves the first few regrowths
  if (pretty) {
    JsonWriter w(out, JsonWriter::Style::pretty);
    t.write(v, w);
    return out;
  }
  // Compact text is appended directly; the writer's frames stay empty unless a type sends events.
  JsonWriter w(out);
  t.write_json(v, w);
  return out;
}

void append_text(const TypeOps& t, const void* v, std::string& out) {
  JsonWriter w(out);
  t.write_json(v, w);
}

boost::json::value write_value(const TypeOps& t, const void* v) {
  DomBuilder b;
  t.write(v, b);
  return b.take();
}

void write_to(const TypeOps& t, const void* v, Serializer& s) { t.write(v, s); }

std::expected<void, ReadError> read_node(const TypeOps& t, void* out, JsonNode n) {
  try {
    ReadCtx c;
    t.read(out, n, c);
    return {};
  } catch (ReadAbort& e) {
    return std::unexpected(std::move(e.error));
  }
}

std::expected<void, ReadError> read_node_tracked(const TypeOps& t, void* out, JsonNode n, const UnknownKeySink& sink) {
  try {
    UnknownKeys unknown(sink);
    ReadCtx c{false, &unknown};
    t.read(out, n, c);
    return {};
  } catch (ReadAbort& e) {
    return std::unexpected(std::move(e.error));
  }
}

namespace {
ReadError syntax_error(const JsonSyntaxError& e) {
  return ReadError{e.cls == JsonSyntaxError::Class::eof ? ReadError::Class::eof : ReadError::Class::syntax, e.message,
                   e.pos};
}
}  // namespace

std::expected<void, ReadError> read_text(const TypeOps& t, void* out, std::string_view text) {
  auto tree = parse_json_text(text);
  if (!tree) return std::unexpected(syntax_error(tree.error()));
  return read_node(t, out, tree->root());
}

std::expected<void, ReadError> read_text_tracked(const TypeOps& t, void* out, std::string_view text,
                                                 const UnknownKeySink& sink) {
  auto tree = parse_json_text(text);
  if (!tree) return std::unexpected(syntax_error(tree.error()));
  return read_node_tracked(t, out, tree->root(), sink);
}

std::expected<void, ReadError> read_value(const TypeOps& t, void* out, const boost::json::value& v) {
  JsonTree tree = tree_from_dom(v);
  return read_node(t, out, tree.root());
}

}  // namespace detail
}  // namespace ow::rl
