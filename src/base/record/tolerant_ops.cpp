// Codecs for the tolerant and known-or-raw shapes: lenient optional levels, Tolerant<K> and
// KnownOr<T>.
#include <boost/json.hpp>

#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::rl {

namespace json = boost::json;

bool json_equal(const Json& a, const Json& b) { return a == b; }

void LenientLevelOps::read(void* v, JsonNode n, ReadCtx& c) const {
  opt_.reset(v);
  if (n.is_null()) return;
  if (n.kind() == NodeKind::string) {
    try {
      ReadCtx inner{c.buffered, nullptr};
      element()->read(opt_.emplace(v), n, inner);
    } catch (const ReadAbort&) {
      opt_.reset(v);   // a level this build does not know reads as absent
    }
    return;
  }
  // The original reads a generic value first and prints it back.
  std::string text = "expected a string or null for classifier level, got ";
  try {
    std::string rendered;
    JsonWriter w(rendered);
    serialize_dom(dom_from_node(n), w);
    text += rendered;
  } catch (const std::exception&) {
    text += "<unprintable>";
  }
  fail(std::move(text), n);
}

// ---- Tolerant<K> ---------------------------------------------------------------------------

void TolerantOps::write(const void* v, Serializer& s) const {
  if (const void* k = meta_.known(v)) return meta_.known_fn().write(k, s);
  s.str(meta_.text(v));
}

void TolerantOps::read(void* v, JsonNode n, ReadCtx& c) const {
  if (n.kind() == NodeKind::string) return read_key(v, n.as_string(), n);
  // Untagged: the closed enumeration is tried first (its one-member object form included).
  try {
    ReadCtx inner{true, nullptr};
    meta_.known_fn().read(meta_.emplace_known(v), n, inner);
    return;
  } catch (const ReadAbort&) {
  }
  (void)c;
  fail("data did not match any variant of untagged enum " + std::string(meta_.serde_name), n);
}

void TolerantOps::read_key(void* v, std::string_view key, JsonNode at) const {
  try {
    meta_.known_fn().read_key(meta_.emplace_known(v), key, at);
  } catch (const ReadAbort&) {
    meta_.set_text(v, std::string(key));
  }
}

void TolerantOps::write_key(const void* v, Serializer& s) const {
  if (const void* k = meta_.known(v)) return meta_.known_fn().write_key(k, s);
  s.str(meta_.text(v));
}

json::value TolerantOps::schema(SchemaGen& g) const {
  json::array alts{g.ref_or_inline(meta_.known_fn()), json::object{{"type", "string"}}};
  json::object o{{g.openapi() ? "oneOf" : "anyOf", std::move(alts)}};
  if (!meta_.doc.empty()) o["description"] = meta_.doc;
  return o;
}

// ---- KnownOr<T> ----------------------------------------------------------------------------

void KnownOrOpsBase::write(const void* v, Serializer& s) const {
  if (const void* k = known(v)) return element()->write(k, s);
  serialize_dom(*raw(v), s);
}

void KnownOrOpsBase::read(void* v, JsonNode n, ReadCtx&) const {
  json::value value = dom_from_node(n);
  {
    // A fresh read of the generic value: no positions, nothing reported as unknown.
    JsonTree copy = tree_from_dom(value);
    ReadCtx inner;
    try {
      element()->read(emplace_known(v), copy.root(), inner);
      return;
    } catch (const ReadAbort&) {
      // keep the value as it is
    }
  }
  set_raw(v, std::move(value));
}

json::value KnownOrOpsBase::schema(SchemaGen& g) const {
  json::array alts{g.ref_or_inline(*element()), json::object{}};
  return json::object{{g.openapi() ? "oneOf" : "anyOf", std::move(alts)}};
}

}  // namespace ow::rl
