// TOML through toml++. Its tables are sorted maps, so document order is rebuilt from where each
// key first appears in the source: providers, models and merge results depend on that order.
#include <algorithm>
#include <cmath>

#include <toml++/toml.h>

#include "config/document/readers.hpp"

namespace ow::config {
namespace {

struct TomlAbort {
  DocumentReadError error;
};

SourcePos pos_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

bool before(const toml::source_position& a, const toml::source_position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

DocumentValue convert(const toml::node& n) {
  DocumentValue out;
  switch (n.type()) {
    case toml::node_type::table: {
      const auto& table = *n.as_table();
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      entries.reserve(table.size());
      for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return before(a.first->source().begin, b.first->source().begin); });
      std::vector<DocumentMember> members;
      members.reserve(entries.size());
      for (const auto& [k, v] : entries) members.push_back(DocumentMember{std::string(k->str()), convert(*v), pos_of(k->source())});
      out = DocumentValue::object(std::move(members));
      break;
    }
    case toml::node_type::array: {
      std::vector<DocumentValue> items;
      for (const auto& e : *n.as_array()) items.push_back(convert(e));
      out = DocumentValue::array(std::move(items));
      break;
    }
    case toml::node_type::string: out = DocumentValue::string(std::string(n.as_string()->get())); break;
    case toml::node_type::integer: out = DocumentValue::from_i64(n.as_integer()->get()); break;
    case toml::node_type::floating_point: {
      double v = n.as_floating_point()->get();
      if (std::isfinite(v)) out = DocumentValue::from_f64(v);   // inf and nan have no JSON form: null
      break;
    }
    case toml::node_type::boolean: out = DocumentValue::boolean(n.as_boolean()->get()); break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      throw TomlAbort{{"TOML date and time values are not supported in configuration", pos_of(n.source())}};
    case toml::node_type::none: break;
  }
  out.set_pos(pos_of(n.source()));
  return out;
}

}  // namespace

DocumentResult parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return convert(table);
  } catch (const toml::parse_error& e) {
    return std::unexpected(DocumentReadError{std::string(e.description()), pos_of(e.source())});
  } catch (const TomlAbort& a) {
    return std::unexpected(a.error);
  }
}

}  // namespace ow::config
