#include "base/json_schema/validator.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>

#include "base/utf8.hpp"
#include "base/json_schema/compiled_schema.hpp"
#include "base/json_schema/ecma_regex.hpp"
#include "base/json_schema/json_text.hpp"

namespace ow::json_schema {

namespace detail {
std::expected<CompiledSchema, SchemaError> compile_schema(const boost::json::value& schema,
                                                          const CompileOptions& options);
}

namespace {

namespace json = boost::json;
using namespace detail;

// Evaluation nests one level per subschema and per "$ref"; a reference cycle that does not
// advance through the instance would otherwise never end.
constexpr unsigned kMaxEvaluationDepth = 512;
constexpr std::size_t kMaxRenderedValue = 120;

// Paths are kept as links on the evaluation stack and only written out for a violation.
struct PathLink {
  enum class Kind { segment, key, index };
  const PathLink* parent = nullptr;
  Kind kind = Kind::segment;
  std::string_view text;  // segment: escaped pointer text with its leading '/'; key: raw name
  std::size_t index = 0;
};

std::string materialize(const PathLink* link) {
  std::vector<const PathLink*> chain;
  for (; link; link = link->parent) chain.push_back(link);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const PathLink& l = **it;
    switch (l.kind) {
      case PathLink::Kind::segment: out += l.text; break;
      case PathLink::Kind::index: out += "/" + std::to_string(l.index); break;
      case PathLink::Kind::key:
        out += '/';
        for (char c : l.text) {
          if (c == '~') out += "~0";
          else if (c == '/') out += "~1";
          else out += c;
        }
        break;
    }
  }
  return out;
}

// Positions of the members/elements of the instance that some keyword has evaluated, for
// unevaluatedProperties/unevaluatedItems.
struct Evaluated {
  std::vector<char> properties;
  std::vector<char> items;
  void size_for(const json::value& v) {
    if (v.is_object()) properties.assign(v.get_object().size(), 0);
    if (v.is_array()) items.assign(v.get_array().size(), 0);
  }
  void merge(const Evaluated& other) {
    for (std::size_t i = 0; i < properties.size() && i < other.properties.size(); ++i)
      properties[i] |= other.properties[i];
    for (std::size_t i = 0; i < items.size() && i < other.items.size(); ++i) items[i] |= other.items[i];
  }
};

void mark_property(Evaluated* ev, std::size_t i) {
  if (ev && i < ev->properties.size()) ev->properties[i] = 1;
}
void mark_item(Evaluated* ev, std::size_t i) {
  if (ev && i < ev->items.size()) ev->items[i] = 1;
}

std::string render(const json::value& v) {
  std::string text = to_compact_json_prefix(v, kMaxRenderedValue);
  if (text.size() <= kMaxRenderedValue) return text;
  text.resize(base::floor_char_boundary(text, kMaxRenderedValue));
  return text + "...";
}

std::string quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

bool is_integer(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::floor(d) == d;
}

bool type_matches(std::uint8_t mask, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return mask & kNull;
    case json::kind::bool_: return mask & kBoolean;
    case json::kind::object: return mask & kObject;
    case json::kind::array: return mask & kArray;
    case json::kind::string: return mask & kString;
    default: return (mask & kNumber) || ((mask & kInteger) && is_integer(v));
  }
}

double to_double(const json::value& v) {
  return v.is_int64() ? static_cast<double>(v.get_int64())
       : v.is_uint64() ? static_cast<double>(v.get_uint64()) : v.get_double();
}

std::uint64_t magnitude(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  std::int64_t i = v.get_int64();
  return i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
}

bool is_multiple(const json::value& x, const json::value& divisor) {
  if (!x.is_double() && !divisor.is_double()) return magnitude(x) % magnitude(divisor) == 0;
  double q = to_double(x) / to_double(divisor);
  // A quotient past the double range says nothing; the exact remainder still does.
  if (!std::isfinite(q)) return std::fmod(to_double(x), to_double(divisor)) == 0;
  return std::floor(q) == q;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string plural(std::uint64_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n == 1) return out;
  if (out.ends_with("y")) return out.substr(0, out.size() - 1) + "ies";
  return out + "s";
}

// Where violations go: every one into a list, or one by one to a sink that may stop them.
class ErrorSink {
 public:
  explicit ErrorSink(std::vector<ValidationError>* list) : list_(list) {}
  explicit ErrorSink(const std::function<bool(ValidationError&&)>* fn) : fn_(fn) {}
  void push_back(ValidationError&& e) {
    if (stopped_) return;
    if (list_) {
      list_->push_back(std::move(e));
    } else if (!(*fn_)(std::move(e))) {
      stopped_ = true;
    }
  }
  bool stopped() const { return stopped_; }

 private:
  std::vector<ValidationError>* list_ = nullptr;
  const std::function<bool(ValidationError&&)>* fn_ = nullptr;
  bool stopped_ = false;
};

class Evaluator {
 public:
  Evaluator(const CompiledSchema& schema, ErrorSink* errors) : s_(schema), errors_(errors) {}

  bool eval(NodeId id, const json::value& inst, const PathLink* ipath, const PathLink* epath, Evaluated* ev) {
    const Node& node = s_.nodes[id];
    struct DepthGuard {
      unsigned& d;
      ~DepthGuard() { --d; }
    } guard{++depth_};
    if (depth_ > kMaxEvaluationDepth) {
      report(node, "$ref", ipath, epath, "schema evaluation is nested too deeply (a reference cycle?)");
      return false;
    }
    if (node.kind == Node::Kind::always_valid) return true;
    if (node.kind == Node::Kind::always_invalid) {
      if (errors_) {
        errors_->push_back(ValidationError{"false", node.location, materialize(epath), materialize(ipath),
                                           "False schema does not allow " + render(inst)});
        if (errors_->stopped()) errors_ = nullptr;
      }
      return false;
    }
    Evaluated local;
    Evaluated* mine = nullptr;
    if (ev || node.tracks_evaluated) {
      local.size_for(inst);
      mine = &local;
    }
    bool ok = true;
    for (const Keyword& kw : node.keywords) {
      if (!apply(node, kw, inst, ipath, epath, mine)) {
        ok = false;
        if (!errors_) break;
      }
    }
    if (ok && ev) ev->merge(local);
    return ok;
  }

 private:
  void report(const Node& node, std::string_view keyword, const PathLink* ipath, const PathLink* epath,
              std::string message) {
    if (!errors_) return;
    std::string location = node.location + "/";
    std::string evaluation = materialize(epath) + "/";
    location += keyword;
    evaluation += keyword;
    errors_->push_back(ValidationError{std::string(keyword), std::move(location), std::move(evaluation),
                                       materialize(ipath), std::move(message)});
    // Once the sink has stopped, evaluation goes on as a plain check that ends at the first failure.
    if (errors_->stopped()) errors_ = nullptr;
  }

  bool child(const Child& c, const json::value& inst, const PathLink* ipath, const PathLink* epath, Evaluated* ev) {
    PathLink link{epath, PathLink::Kind::segment, c.segment, 0};
    return eval(c.node, inst, ipath, &link, ev);
  }

  bool quiet(const Child& c, const json::value& inst, const PathLink* ipath, const PathLink* epath, Evaluated* ev) {
    auto* saved = errors_;
    errors_ = nullptr;
    bool ok = child(c, inst, ipath, epath, ev);
    errors_ = saved != nullptr && saved->stopped() ? nullptr : saved;
    return ok;
  }

  bool is_false(const Child& c) const { return s_.nodes[c.node].kind == Node::Kind::always_invalid; }

  bool apply(const Node& node, const Keyword& kw, const json::value& inst, const PathLink* ipath,
             const PathLink* epath, Evaluated* ev) {
    auto fail = [&](std::string message) {
      report(node, kw.name, ipath, epath, std::move(message));
      return false;
    };
    const auto& body = kw.body;
    if (auto* k = std::get_if<KType>(&body)) {
      if (type_matches(k->mask, inst)) return true;
      return fail(render(inst) + (k->names.size() == 1 ? " is not of type " : " is not of types ") +
                  quoted_list(k->names));
    }
    if (auto* k = std::get_if<KEnum>(&body)) {
      for (const auto& allowed : k->values)
        if (json_equal(allowed, inst)) return true;
      return fail(render(inst) + " is not one of " + render(k->values));
    }
    if (auto* k = std::get_if<KConst>(&body)) {
      if (json_equal(k->value, inst)) return true;
      return fail(render(k->value) + " was expected");
    }
    if (auto* k = std::get_if<KNumberBound>(&body)) {
      if (!inst.is_number()) return true;
      int c = compare_numbers(inst, k->limit);
      switch (k->op) {
        case KNumberBound::minimum:
          return c >= 0 || fail(render(inst) + " is less than the minimum of " + render(k->limit));
        case KNumberBound::maximum:
          return c <= 0 || fail(render(inst) + " is greater than the maximum of " + render(k->limit));
        case KNumberBound::exclusive_minimum:
          return c > 0 || fail(render(inst) + " is less than or equal to the minimum of " + render(k->limit));
        case KNumberBound::exclusive_maximum:
          return c < 0 || fail(render(inst) + " is greater than or equal to the maximum of " + render(k->limit));
      }
      return true;
    }
    if (auto* k = std::get_if<KMultipleOf>(&body)) {
      if (!inst.is_number() || is_multiple(inst, k->divisor)) return true;
      return fail(render(inst) + " is not a multiple of " + render(k->divisor));
    }
    if (auto* k = std::get_if<KLength>(&body)) {
      if (!inst.is_string()) return true;
      std::size_t n = code_points(inst.get_string());
      if (k->is_min && n < k->limit) return fail(render(inst) + " is shorter than " + plural(k->limit, "character"));
      if (!k->is_min && n > k->limit) return fail(render(inst) + " is longer than " + plural(k->limit, "character"));
      return true;
    }
    if (auto* k = std::get_if<KPattern>(&body)) {
      if (!inst.is_string() || regex_search(*k->regex.compiled, inst.get_string())) return true;
      return fail(render(inst) + " does not match " + quoted(k->regex.source));
    }
    if (auto* k = std::get_if<KItemCount>(&body)) {
      if (!inst.is_array()) return true;
      std::size_t n = inst.get_array().size();
      if (k->is_min && n < k->limit) return fail(render(inst) + " has fewer than " + plural(k->limit, "item"));
      if (!k->is_min && n > k->limit) return fail(render(inst) + " has more than " + plural(k->limit, "item"));
      return true;
    }
    if (std::get_if<KUniqueItems>(&body)) {
      if (!inst.is_array()) return true;
      const auto& arr = inst.get_array();
      for (std::size_t i = 0; i < arr.size(); ++i)
        for (std::size_t j = i + 1; j < arr.size(); ++j)
          if (json_equal(arr[i], arr[j])) return fail(render(inst) + " has non-unique elements");
      return true;
    }
    if (auto* k = std::get_if<KPropertyCount>(&body)) {
      if (!inst.is_object()) return true;
      std::size_t n = inst.get_object().size();
      if (k->is_min && n < k->limit) return fail(render(inst) + " has fewer than " + plural(k->limit, "property"));
      if (!k->is_min && n > k->limit) return fail(render(inst) + " has more than " + plural(k->limit, "property"));
      return true;
    }
    if (auto* k = std::get_if<KRequired>(&body)) {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (const auto& name : k->names) {
        if (inst.get_object().contains(name)) continue;
        ok = fail(quoted(name) + " is a required property");
        if (!errors_) break;
      }
      return ok;
    }
    if (auto* k = std::get_if<KDependentRequired>(&body)) {
      if (!inst.is_object()) return true;
      const auto& obj = inst.get_object();
      bool ok = true;
      for (const auto& [name, needed] : k->dependencies) {
        if (!obj.contains(name)) continue;
        for (const auto& other : needed) {
          if (obj.contains(other)) continue;
          ok = fail(quoted(other) + " is a dependency of " + quoted(name));
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KProperties>(&body)) {
      if (!inst.is_object()) return true;
      const auto& obj = inst.get_object();
      bool ok = true;
      for (const auto& [name, c] : k->properties) {
        auto it = obj.find(name);
        if (it == obj.end()) continue;
        mark_property(ev, static_cast<std::size_t>(it - obj.begin()));
        PathLink at{ipath, PathLink::Kind::key, it->key(), 0};
        if (!child(c, it->value(), &at, epath, nullptr)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KPatternProperties>(&body)) {
      if (!inst.is_object()) return true;
      const auto& obj = inst.get_object();
      bool ok = true;
      std::size_t i = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        for (const auto& [regex, c] : k->patterns) {
          if (!regex_search(*regex.compiled, it->key())) continue;
          mark_property(ev, i);
          PathLink at{ipath, PathLink::Kind::key, it->key(), 0};
          if (!child(c, it->value(), &at, epath, nullptr)) {
            ok = false;
            if (!errors_) return false;
          }
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KAdditionalProperties>(&body)) {
      if (!inst.is_object()) return true;
      const auto& obj = inst.get_object();
      bool ok = true;
      std::vector<std::string> unexpected;
      std::size_t i = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        std::string_view key = it->key();
        bool known = std::find(k->known.begin(), k->known.end(), key) != k->known.end();
        for (const auto& regex : k->known_patterns) known = known || regex_search(*regex.compiled, key);
        if (known) continue;
        mark_property(ev, i);
        if (is_false(k->schema)) {
          unexpected.emplace_back(key);
          if (!errors_) return false;
          continue;
        }
        PathLink at{ipath, PathLink::Kind::key, key, 0};
        if (!child(k->schema, it->value(), &at, epath, nullptr)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      if (!unexpected.empty())
        ok = fail("Additional properties are not allowed (" + quoted_list(unexpected) +
                  (unexpected.size() == 1 ? " was" : " were") + " unexpected)");
      return ok;
    }
    if (auto* k = std::get_if<KPropertyNames>(&body)) {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (const auto& member : inst.get_object()) {
        json::value name(member.key());
        if (!child(k->schema, name, ipath, epath, nullptr)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KDependentSchemas>(&body)) {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (const auto& [name, c] : k->dependencies) {
        if (!inst.get_object().contains(name)) continue;
        if (!child(c, inst, ipath, epath, ev)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KPrefixItems>(&body)) {
      if (!inst.is_array()) return true;
      const auto& arr = inst.get_array();
      bool ok = true;
      for (std::size_t i = 0; i < arr.size() && i < k->items.size(); ++i) {
        mark_item(ev, i);
        PathLink at{ipath, PathLink::Kind::index, {}, i};
        if (!child(k->items[i], arr[i], &at, epath, nullptr)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KItems>(&body)) {
      if (!inst.is_array()) return true;
      const auto& arr = inst.get_array();
      if (arr.size() <= k->prefix) return true;
      if (is_false(k->schema))
        return fail(render(inst) + " has more than " + plural(k->prefix, "item") + " (further items are not allowed)");
      bool ok = true;
      for (std::size_t i = k->prefix; i < arr.size(); ++i) {
        mark_item(ev, i);
        PathLink at{ipath, PathLink::Kind::index, {}, i};
        if (!child(k->schema, arr[i], &at, epath, nullptr)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KContains>(&body)) {
      if (!inst.is_array()) return true;
      const auto& arr = inst.get_array();
      std::uint64_t matches = 0;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PathLink at{ipath, PathLink::Kind::index, {}, i};
        if (quiet(k->schema, arr[i], &at, epath, nullptr)) {
          ++matches;
          mark_item(ev, i);
        }
      }
      if (matches < k->min) {
        if (k->min == 1) {
          report(node, "contains", ipath, epath, render(inst) + " does not contain an item that matches the \"contains\" schema");
        } else {
          report(node, "minContains", ipath, epath,
                 render(inst) + " contains fewer than " + plural(k->min, "matching item"));
        }
        return false;
      }
      if (k->max && matches > *k->max) {
        report(node, "maxContains", ipath, epath, render(inst) + " contains more than " + plural(*k->max, "matching item"));
        return false;
      }
      return true;
    }
    if (auto* k = std::get_if<KAllOf>(&body)) {
      bool ok = true;
      for (const auto& c : k->schemas) {
        if (!child(c, inst, ipath, epath, ev)) {
          ok = false;
          if (!errors_) return false;
        }
      }
      return ok;
    }
    if (auto* k = std::get_if<KAnyOf>(&body)) {
      bool any = false;
      for (const auto& c : k->schemas) {
        if (quiet(c, inst, ipath, epath, ev)) {
          any = true;
          if (!ev) break;  // later branches only matter for their annotations
        }
      }
      if (any) return true;
      fail(render(inst) + " is not valid under any of the schemas listed in \"anyOf\"");
      if (errors_)
        for (const auto& c : k->schemas) child(c, inst, ipath, epath, nullptr);
      return false;
    }
    if (auto* k = std::get_if<KOneOf>(&body)) {
      std::vector<std::size_t> valid;
      Evaluated first;
      for (std::size_t i = 0; i < k->schemas.size(); ++i) {
        Evaluated branch;
        if (ev) branch.size_for(inst);
        if (quiet(k->schemas[i], inst, ipath, epath, ev ? &branch : nullptr)) {
          if (valid.empty()) first = std::move(branch);
          valid.push_back(i);
          if (valid.size() > 1 && !errors_) return false;
        }
      }
      if (valid.size() == 1) {
        if (ev) ev->merge(first);
        return true;
      }
      if (valid.empty()) {
        fail(render(inst) + " is not valid under any of the schemas listed in \"oneOf\"");
        if (errors_)
          for (const auto& c : k->schemas) child(c, inst, ipath, epath, nullptr);
        return false;
      }
      std::string which;
      for (std::size_t i = 0; i < valid.size(); ++i)
        which += (i == 0 ? "" : i + 1 == valid.size() ? " and " : ", ") + std::to_string(valid[i]);
      return fail(render(inst) + " is valid under more than one of the schemas listed in \"oneOf\" (" + which + ")");
    }
    if (auto* k = std::get_if<KNot>(&body)) {
      if (!quiet(k->schema, inst, ipath, epath, nullptr)) return true;
      return fail(render(inst) + " must not be valid under the \"not\" schema");
    }
    if (auto* k = std::get_if<KIf>(&body)) {
      if (quiet(k->condition, inst, ipath, epath, ev)) {
        return !k->then_schema || child(*k->then_schema, inst, ipath, epath, ev);
      }
      return !k->else_schema || child(*k->else_schema, inst, ipath, epath, ev);
    }
    if (auto* k = std::get_if<KRef>(&body)) {
      return child(k->target, inst, ipath, epath, ev);
    }
    if (auto* k = std::get_if<KUnevaluatedProperties>(&body)) {
      if (!inst.is_object() || !ev) return true;
      const auto& obj = inst.get_object();
      bool ok = true;
      std::vector<std::string> unexpected;
      std::size_t i = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        if (ev->properties[i]) continue;
        if (is_false(k->schema)) {
          unexpected.emplace_back(it->key());
          if (!errors_) return false;
          continue;
        }
        PathLink at{ipath, PathLink::Kind::key, it->key(), 0};
        if (child(k->schema, it->value(), &at, epath, nullptr)) {
          mark_property(ev, i);
        } else {
          ok = false;
          if (!errors_) return false;
        }
      }
      if (!unexpected.empty())
        ok = fail("Unevaluated properties are not allowed (" + quoted_list(unexpected) +
                  (unexpected.size() == 1 ? " was" : " were") + " unexpected)");
      return ok;
    }
    if (auto* k = std::get_if<KUnevaluatedItems>(&body)) {
      if (!inst.is_array() || !ev) return true;
      const auto& arr = inst.get_array();
      bool ok = true;
      std::size_t unexpected = 0;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (ev->items[i]) continue;
        if (is_false(k->schema)) {
          ++unexpected;
          if (!errors_) return false;
          continue;
        }
        PathLink at{ipath, PathLink::Kind::index, {}, i};
        if (child(k->schema, arr[i], &at, epath, nullptr)) {
          mark_item(ev, i);
        } else {
          ok = false;
          if (!errors_) return false;
        }
      }
      if (unexpected > 0)
        ok = fail("Unevaluated items are not allowed (" + plural(unexpected, "item") + " unexpected)");
      return ok;
    }
    return true;
  }

  const CompiledSchema& s_;
  ErrorSink* errors_;
  unsigned depth_ = 0;
};

}  // namespace

std::expected<Validator, SchemaError> Validator::compile(const boost::json::value& schema,
                                                         const CompileOptions& options) {
  auto compiled = detail::compile_schema(schema, options);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return Validator(std::make_shared<const CompiledSchema>(std::move(compiled).value()));
}

bool Validator::is_valid(const boost::json::value& instance) const {
  return Evaluator(*schema_, nullptr).eval(schema_->root, instance, nullptr, nullptr, nullptr);
}

std::vector<ValidationError> Validator::validate(const boost::json::value& instance) const {
  std::vector<ValidationError> errors;
  ErrorSink sink(&errors);
  Evaluator(*schema_, &sink).eval(schema_->root, instance, nullptr, nullptr, nullptr);
  return errors;
}

void Validator::for_each_error(const boost::json::value& instance,
                               const std::function<bool(ValidationError&&)>& sink) const {
  ErrorSink errors(&sink);
  Evaluator(*schema_, &errors).eval(schema_->root, instance, nullptr, nullptr, nullptr);
}

}  // namespace ow::json_schema
