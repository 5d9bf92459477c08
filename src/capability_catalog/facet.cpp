#include "capability_catalog/facet.hpp"

#include <algorithm>

#include "capability_catalog/discovery.hpp"
#include "capability_catalog/frontmatter.hpp"
#include "config/document/document_value.hpp"
#include "config/document/readers.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::capability_catalog {

namespace {

using config::DocumentValue;
using Result = std::expected<ParsedFacet, FacetParseError>;
using ListResult = std::expected<std::vector<std::string>, std::string>;
using ColorResult = std::expected<std::optional<color::FacetColor>, std::string>;

constexpr std::string_view kTagPrefix = "tag!";

const DocumentValue* member(const DocumentValue* block, std::string_view key) {
  return block == nullptr ? nullptr : block->find(key);
}

// A string value, or nothing for an absent key or a value of another type.
std::optional<std::string> lenient_string(const DocumentValue* block, std::string_view key) {
  const DocumentValue* v = member(block, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

ColorResult read_color(const DocumentValue* block, std::string_view key) {
  const DocumentValue* v = member(block, key);
  if (v == nullptr) return std::nullopt;
  const std::string field(key);
  if (!v->is_string()) return std::unexpected(field + " field must be a #RRGGBB string");
  auto parsed = color::FacetColor::from_hex(v->as_string());
  if (!parsed) return std::unexpected(field + " field " + parsed.error());
  return *parsed;
}

ListResult read_list(const DocumentValue* block, std::string_view key) {
  const DocumentValue* v = member(block, key);
  if (v == nullptr) return std::vector<std::string>{};
  const std::string field(key);
  if (!v->is_array()) return std::unexpected(field + " field must be a sequence of strings");
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const DocumentValue& item : v->items()) {
    if (!item.is_string()) return std::unexpected(field + " field must contain only strings");
    out.push_back(item.as_string());
  }
  return out;
}

const std::string* first_tag_reference(const std::vector<std::string>& list) {
  const auto it = std::find_if(list.begin(), list.end(), [](const std::string& s) { return s.starts_with(kTagPrefix); });
  return it == list.end() ? nullptr : &*it;
}

bool is_tool_group(std::string_view entry) {
  return entry == "tag!ALL" || entry == "tag!ALL_MCP" || entry == "tag!ALL_PLUGINS";
}

bool is_server_or_plugin_shorthand(std::string_view entry) {
  return core::parse_mcp_server_shorthand(entry).has_value() || parse_plugin_namespace_shorthand(entry).has_value();
}

// Every malformed case is the one fixed text, whatever part of the entry is wrong.
std::optional<std::unordered_map<std::string, FacetTransition>> read_transitions(const DocumentValue& value) {
  if (!value.is_object()) return std::nullopt;
  std::unordered_map<std::string, FacetTransition> out;
  for (const config::DocumentMember& entry : value.members()) {
    if (!entry.value.is_object()) return std::nullopt;
    const DocumentValue* allowed = entry.value.find("allowed");
    if (allowed == nullptr || !allowed->is_bool()) return std::nullopt;
    FacetTransition transition;
    transition.allowed = allowed->as_bool();
    if (const DocumentValue* condition = entry.value.find("condition")) {
      if (!condition->is_string()) return std::nullopt;
      transition.condition = condition->as_string();
    }
    out.insert_or_assign(entry.key, std::move(transition));
  }
  return out;
}

}  // namespace

FacetParseError FacetParseError::no_front_matter(std::string label) {
  return FacetParseError{Kind::NoFrontMatter, std::move(label), {}, {}, {}, {}};
}
FacetParseError FacetParseError::front_matter(std::string label, std::string message) {
  return FacetParseError{Kind::FrontMatterParse, std::move(label), std::move(message), {}, {}, {}};
}
FacetParseError FacetParseError::missing_name(std::string label) {
  return FacetParseError{Kind::MissingName, std::move(label), {}, {}, {}, {}};
}
FacetParseError FacetParseError::name_mismatch(std::string label, std::string name, std::string stem) {
  return FacetParseError{Kind::NameMismatch, std::move(label), {}, std::move(name), std::move(stem), {}};
}
FacetParseError FacetParseError::transitions_not_mapping(std::string label) {
  return FacetParseError{Kind::TransitionsNotMapping, std::move(label), {}, {}, {}, {}};
}
FacetParseError FacetParseError::undeferred_not_in_tools(std::string facet, std::string tool) {
  return FacetParseError{Kind::UndeferredNotInTools, {}, {}, std::move(facet), {}, std::move(tool)};
}
FacetParseError FacetParseError::denied_and_undeferred(std::string facet, std::string tool) {
  return FacetParseError{Kind::DeniedAndUndeferred, {}, {}, std::move(facet), {}, std::move(tool)};
}

std::string FacetParseError::display() const {
  switch (kind) {
    case Kind::NoFrontMatter: return "facet file " + label + " has no front matter";
    case Kind::FrontMatterParse: return "facet file " + label + " front matter parse error: " + message;
    case Kind::MissingName: return "facet file " + label + " has no 'name' field";
    case Kind::NameMismatch:
      return "facet file " + label + " has 'name: " + name + "' but filename stem is '" + stem + "'; they must match";
    case Kind::TransitionsNotMapping:
      return "facet file " + label +
             " has a 'transitions' field but it is not a mapping; each entry must be a mapping with 'allowed' (bool) "
             "and optional 'condition' (string)";
    case Kind::UndeferredNotInTools:
      return "facet '" + name + "' undefers tool '" + tool + "' which is not in its effective tools list";
    case Kind::DeniedAndUndeferred:
      return "facet '" + name + "' has '" + tool +
             "' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly schema-exposed";
  }
  return {};
}

std::expected<ParsedFacet, FacetParseError> parse_facet(std::string_view content, std::string_view label) {
  const std::string path(label);
  auto fail = [&path](std::string message) -> Result {
    return std::unexpected(FacetParseError::front_matter(path, std::move(message)));
  };

  const std::optional<std::string_view> rest = strip_frontmatter_open(content);
  if (!rest) return std::unexpected(FacetParseError::no_front_matter(path));
  const std::optional<FrontMatterSplit> split = split_at_frontmatter_close(*rest);
  if (!split) return std::unexpected(FacetParseError::no_front_matter(path));
  auto parsed = config::parse_yaml(split->yaml);
  if (!parsed) return fail(parsed.error().display());
  const DocumentValue& fm = *parsed;
  if (!fm.is_object()) return fail("front matter is not a YAML mapping");
  // The YAML reader refuses collection keys itself and gives every scalar key as text; only the
  // source tells a `1:` or `true:` key from a string one.
  for (const config::DocumentMember& member : fm.members())
    if (!config::yaml_key_is_string(split->yaml, member)) return fail("front matter keys must be strings");

  const DocumentValue* block = nullptr;
  if (const DocumentValue* settings = fm.find("ostrawind")) {
    if (settings->is_bool() && !settings->as_bool()) return fail("ostrawind field must be true or a mapping, not false");
    if (settings->is_object()) {
      if (settings->contains("jinja"))
        return fail("ostrawind.jinja is not supported; facet bodies render as templates unconditionally");
      block = settings;
    } else if (!settings->is_bool()) {
      return fail("ostrawind field must be true or a mapping");
    }
  }

  ParsedFacet out;
  const DocumentValue* name = fm.find("name");
  if (name == nullptr || !name->is_string()) return std::unexpected(FacetParseError::missing_name(path));
  out.name = name->as_string();
  out.body = std::string(split->body);
  out.model = lenient_string(block, "model");

  for (std::string_view key : {std::string_view("autonomous_hint"), std::string_view("auto_facet_hint")}) {
    const DocumentValue* hint = member(block, key);
    if (hint == nullptr) continue;
    if (!hint->is_string()) return fail(std::string(key) + " field must be a string");
    out.autonomous_hint = hint->as_string();
    break;
  }
  out.compaction_hint = lenient_string(block, "compaction_hint");

  ColorResult color = read_color(block, "color");
  if (!color) return fail(std::move(color.error()));
  ColorResult light = read_color(block, "color_light");
  if (!light) return fail(std::move(light.error()));
  ColorResult dark = read_color(block, "color_dark");
  if (!dark) return fail(std::move(dark.error()));
  out.color_light = *light ? *light : *color;
  out.color_dark = *dark ? *dark : *color;

  struct ListField {
    std::string_view key;
    std::vector<std::string>* into;
  };
  const ListField lists[] = {{"fallback_models", &out.fallback_models}, {"tools", &out.tools},
                             {"tools_deny", &out.tools_deny},           {"undeferred_tools", &out.undeferred_tools},
                             {"skills_allow", &out.skills_allow},       {"skills_deny", &out.skills_deny}};
  for (const ListField& field : lists) {
    ListResult list = read_list(block, field.key);
    if (!list) return fail(std::move(list.error()));
    *field.into = std::move(*list);
  }

  for (const std::string& tool : out.tools) {
    if (tool.starts_with(kTagPrefix) && !is_tool_group(tool))
      return fail("ostrawind.tools field does not accept '" + tool +
                  "'; tag!ALL, tag!ALL_MCP, and tag!ALL_PLUGINS are accepted in tools, while tag!<lowercase-name> is "
                  "reserved for skills_allow / skills_deny");
  }
  if (const std::string* tag = first_tag_reference(out.undeferred_tools))
    return fail("ostrawind.undeferred_tools field must not contain tag! references (got '" + *tag +
                "'); undeferred_tools is literal-only");
  if (const std::string* tag = first_tag_reference(out.tools_deny))
    return fail("ostrawind.tools_deny must not contain tag! references (got '" + *tag + "'); use literal tool names");
  for (const std::string& denied : out.tools_deny) {
    if (is_server_or_plugin_shorthand(denied))
      return fail("ostrawind.tools_deny must not contain server or plugin shorthands (got '" + denied +
                  "'); use full synthetic tool names");
  }
  for (const std::string& denied : out.tools_deny) {
    if (std::find(out.undeferred_tools.begin(), out.undeferred_tools.end(), denied) != out.undeferred_tools.end())
      return std::unexpected(FacetParseError::denied_and_undeferred(out.name, denied));
  }

  if (const DocumentValue* transitions = member(block, "facet_transitions")) {
    auto read = read_transitions(*transitions);
    if (!read) return std::unexpected(FacetParseError::transitions_not_mapping(path));
    out.facet_transitions = std::move(*read);
  }
  out.description = lenient_string(&fm, "description");
  out.effective_tools = out.tools;
  return out;
}

}  // namespace ow::capability_catalog
