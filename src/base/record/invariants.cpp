#include "base/record/invariants.hpp"

#include <map>
#include <set>

#include "base/record/meta.hpp"

namespace ow::rl {

namespace {

class Checker {
 public:
  void visit(const TypeOps& t) {
    if (!seen_.insert(&t).second) return;
    if (auto* box = dynamic_cast<const BoxOpsBase*>(&t)) return visit(*box->element());   // transparent
    if (std::string_view name = t.schema_name(); !name.empty()) {
      auto [it, fresh] = names_.emplace(std::string(name), &t);
      if (!fresh && it->second != &t) problem("schema name `" + std::string(name) + "` is used by two types");
    }
    if (auto* r = dynamic_cast<const RecordOps*>(&t)) check_record(r->meta(), r->meta().serde_name);
    if (auto* u = dynamic_cast<const UnionOps*>(&t)) check_union(u->meta());
    if (auto* e = dynamic_cast<const EnumOps*>(&t)) check_enum(e->meta());
    if (const TypeOps* inner = t.element()) visit(*inner);
    if (auto* m = dynamic_cast<const MapOpsBase*>(&t)) visit(m->key_type());
  }

  std::vector<std::string> problems;

 private:
  void problem(std::string text) { problems.push_back(std::move(text)); }

  void unique(std::set<std::string_view>& names, std::string_view name, std::string_view where) {
    if (!names.insert(name).second) problem(std::string(where) + ": name `" + std::string(name) + "` is declared twice");
  }

  void check_record(const RecordMeta& m, std::string_view where, std::string_view tag_key = {}) {
    std::set<std::string_view> names;
    if (!tag_key.empty()) names.insert(tag_key);
    for (const auto& f : m.fields) {
      const TypeOps& t = f.type();
      visit(t);
      if (f.flatten) {
        if (!t.flattenable()) problem(std::string(where) + ": `" + std::string(f.name) + "` cannot be flattened");
        continue;
      }
      unique(names, f.name, where);
      for (auto a : f.aliases) unique(names, a, where);
      if (!f.fallback.empty()) unique(names, f.fallback, where);
      const Shape s = t.shape();
      const std::string field = std::string(where) + "." + std::string(f.name);
      switch (f.presence) {
        case Presence::skip_if_empty:
          if (s != Shape::string && s != Shape::seq && s != Shape::map && s != Shape::bytes)
            problem(field + ": skip_if_empty on a type that cannot be empty");
          break;
        case Presence::skip_if_json_null:
          if (s != Shape::optional && s != Shape::json) problem(field + ": skip_if_json_null on a non-JSON member");
          break;
        case Presence::optional:
        case Presence::null_when_absent:
          if (s != Shape::optional) problem(field + ": optional policy on a member that is not optional");
          break;
        default: break;
      }
    }
  }

  void check_union(const UnionMeta& m) {
    std::set<std::string_view> tags;
    for (std::size_t i = 0; i < m.variants.size(); ++i) {
      const VariantMeta& v = m.variants[i];
      const std::string where = std::string(m.serde_name) + "::" + std::string(v.ident);
      unique(tags, v.tag, m.serde_name);
      for (auto a : v.aliases) unique(tags, a, m.serde_name);
      if (static_cast<int>(i) == m.catch_all && v.kind != VariantKind::unit)
        problem(where + ": a catch-all variant must have no fields");
      if (v.kind == VariantKind::fields)
        check_record(v.record, where, m.layout == UnionLayout::internal ? m.tag_key : std::string_view{});
      if (v.kind == VariantKind::newtype) {
        const TypeOps& inner = v.newtype_fn();
        visit(inner);
        if (m.layout == UnionLayout::internal && !inner.flattenable())
          problem(where + ": an internally tagged variant must hold a record");
      }
    }
  }

  void check_enum(const EnumMeta& m) {
    std::set<std::string_view> names;
    std::set<std::int64_t> values;
    for (const auto& v : m.values) {
      unique(names, v.name, m.serde_name);
      for (auto a : v.aliases) unique(names, a, m.serde_name);
      if (!values.insert(v.value).second) problem(std::string(m.serde_name) + ": `" + std::string(v.name) + "` repeats a value");
    }
  }

  std::set<const TypeOps*> seen_;
  std::map<std::string, const TypeOps*> names_;
};

}  // namespace

std::vector<std::string> check_declarations(std::span<const TypeOps* const> roots) {
  Checker c;
  for (const TypeOps* t : roots) c.visit(*t);
  return std::move(c.problems);
}

}  // namespace ow::rl
