#include "base/record/dom_builder.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/record/json_tree.hpp"

namespace ow::rl {

namespace json = boost::json;

json::value DomBuilder::take() {
  if (!stack_.empty()) throw WriteError("incomplete value");
  return std::move(result_);
}

void DomBuilder::put(json::value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::array: top.value.as_array().push_back(std::move(v)); return;
    case Kind::object:
      if (!top.has_key) {   // map entries: the key comes as a value
        if (!v.is_string()) throw WriteError("key must be a string");
        top.key.assign(v.as_string().data(), v.as_string().size());
        top.has_key = true;
        return;
      }
      top.value.as_object().insert_or_assign(top.key, std::move(v));
      top.has_key = false;
      return;
    case Kind::wrapper: {
      top.value.as_object().insert_or_assign(top.key, std::move(v));
      json::value done = std::move(top.value);
      stack_.pop_back();
      put(std::move(done));
      return;
    }
  }
}

void DomBuilder::close(Kind expected) {
  if (stack_.empty() || stack_.back().kind != expected) throw WriteError("unbalanced container events");
  json::value done = std::move(stack_.back().value);
  stack_.pop_back();
  put(std::move(done));
}

void DomBuilder::unit() { put(nullptr); }
void DomBuilder::none() { put(nullptr); }
void DomBuilder::boolean(bool v) { put(v); }
void DomBuilder::i64(std::int64_t v) {
  if (v >= 0) return put(static_cast<std::uint64_t>(v));
  put(v);
}
void DomBuilder::u64(std::uint64_t v) { put(v); }

void DomBuilder::f32(float v) {
  if (!std::isfinite(v)) return put(nullptr);
  // Widen through the shortest f32 text so the value matches what the text writers print.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  put(std::strtod(buf, nullptr));
}

void DomBuilder::f64(double v) {
  if (!std::isfinite(v)) return put(nullptr);
  put(v);
}

void DomBuilder::str(std::string_view utf8) { put(json::string(utf8)); }

void DomBuilder::unit_variant(std::string_view, std::uint32_t, std::string_view name) { put(json::string(name)); }

void DomBuilder::newtype_variant(std::string_view, std::uint32_t, std::string_view name) {
  stack_.push_back({Kind::wrapper, json::object{}, std::string(name), true});
}

void DomBuilder::begin_seq(std::optional<std::size_t> len) {
  json::array a;
  if (len) a.reserve(*len);
  stack_.push_back({Kind::array, std::move(a), {}, false});
}
void DomBuilder::end_seq() { close(Kind::array); }

void DomBuilder::begin_map(std::optional<std::size_t>) { stack_.push_back({Kind::object, json::object{}, {}, false}); }
void DomBuilder::end_map() { close(Kind::object); }

void DomBuilder::begin_struct(std::string_view, std::size_t) {
  stack_.push_back({Kind::object, json::object{}, {}, false});
}

void DomBuilder::begin_struct_variant(std::string_view, std::uint32_t, std::string_view variant, std::size_t) {
  stack_.push_back({Kind::wrapper, json::object{}, std::string(variant), true});
  stack_.push_back({Kind::object, json::object{}, {}, false});
}

void DomBuilder::field(std::string_view name) {
  if (stack_.empty() || stack_.back().kind != Kind::object) throw WriteError("field outside a record");
  stack_.back().key.assign(name);
  stack_.back().has_key = true;
}

void DomBuilder::end_struct() { close(Kind::object); }

void DomBuilder::raw_json(std::string_view text) {
  auto tree = parse_json_text(text);
  if (!tree) throw WriteError("raw JSON member is not valid JSON: " + tree.error().display());
  put(dom_from_node(tree->root()));
}

}  // namespace ow::rl
