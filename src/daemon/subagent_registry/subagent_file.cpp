#include "daemon/subagent_registry/subagent_file.hpp"

#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "config/document/document_value.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::subagent_registry {

namespace {

constexpr std::string_view kSubagentFileTarget = "ostrawind_daemon::subagent_registry";
using Kind = SubagentRegistryError::Kind;
using config::DocumentValue;

struct FieldError {
  std::string message;
};

std::expected<boost::json::value, std::string> to_json(const DocumentValue& v) {
  switch (v.kind()) {
    case config::DocumentKind::null: return boost::json::value(nullptr);
    case config::DocumentKind::boolean: return boost::json::value(v.as_bool());
    case config::DocumentKind::u64: return boost::json::value(v.as_u64());
    case config::DocumentKind::i64: return boost::json::value(v.as_i64());
    case config::DocumentKind::f64: {
      const double d = v.as_f64();
      if (!std::isfinite(d)) return std::unexpected(fmt::format("the number {} has no JSON form", d));
      return boost::json::value(d);
    }
    case config::DocumentKind::string: return boost::json::value(v.as_string());
    case config::DocumentKind::array: {
      boost::json::array out;
      for (const DocumentValue& item : v.items()) {
        auto converted = OW_TRY(to_json(item));
        out.push_back(std::move(converted));
      }
      return boost::json::value(std::move(out));
    }
    case config::DocumentKind::object: {
      boost::json::object out;
      for (const config::DocumentMember& m : v.members()) {
        auto converted = OW_TRY(to_json(m.value));
        out[m.key] = std::move(converted);
      }
      return boost::json::value(std::move(out));
    }
  }
  return boost::json::value(nullptr);
}

// An absent key is an empty list; a present one (null included) must be a list of strings.
std::expected<std::vector<std::string>, FieldError> parse_string_list(const DocumentValue* section, std::string_view key) {
  std::vector<std::string> out;
  if (section == nullptr) return out;
  const DocumentValue* v = section->find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected(FieldError{fmt::format("{} field must be a sequence of strings", key)});
  for (const DocumentValue& item : v->items()) {
    if (!item.is_string()) return std::unexpected(FieldError{fmt::format("{} field must contain only strings", key)});
    out.push_back(item.as_string());
  }
  return out;
}

std::expected<bool, FieldError> parse_bool(const DocumentValue* section, std::string_view key) {
  if (section == nullptr) return false;
  const DocumentValue* v = section->find(key);
  if (v == nullptr) return false;
  if (!v->is_bool()) return std::unexpected(FieldError{fmt::format("{} field must be a bool", key)});
  return v->as_bool();
}

std::expected<std::optional<std::string>, FieldError> parse_optional_text(const DocumentValue* section,
                                                                          std::string_view key) {
  if (section == nullptr) return std::nullopt;
  const DocumentValue* v = section->find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(FieldError{fmt::format("{} field must be a string", key)});
  return v->as_string();
}

bool is_harness_managed(std::string_view tool) {
  for (std::string_view t : kHarnessManagedTools) {
    if (t == tool) return true;
  }
  return false;
}

std::optional<std::string> check_lists(const SubagentDefinition& d) {
  for (const std::string& t : d.tools) {
    if (t.starts_with("tag!") && t != "tag!ALL" && t != "tag!ALL_MCP")
      return fmt::format(
          "ostrawind.tools field does not accept '{}'; tag!ALL and tag!ALL_MCP are accepted in tools, while "
          "tag!<lowercase-name> is reserved for skills_allow / skills_deny",
          t);
  }
  for (const std::string& t : d.undeferred_tools) {
    if (t.starts_with("tag!"))
      return fmt::format(
          "ostrawind.undeferred_tools field must not contain tag! references (got '{}'); undeferred_tools is "
          "literal-only",
          t);
  }
  for (const std::string& t : d.tools_deny) {
    if (t.starts_with("tag!"))
      return fmt::format("ostrawind.tools_deny must not contain tag! references (got '{}'); use literal tool names", t);
  }
  for (const std::string& t : d.tools_deny) {
    if (core::parse_mcp_server_shorthand(t))
      return fmt::format(
          "ostrawind.tools_deny must not contain server shorthands (got '{}'); use full mcp__<server>__<tool> names",
          t);
  }
  for (const std::string& t : d.tools_deny) {
    if (is_harness_managed(t))
      return fmt::format(
          "ostrawind.tools_deny cannot deny harness-managed tool '{}' on subagents; these tools are added by the "
          "subagent harness after deny runs and cannot be removed. Use allow_subagent_spawn, exit_tool_schema, or "
          "model configuration to control these tools",
          t);
  }
  return std::nullopt;
}

// Steps after the front matter was read; a FieldError becomes FrontMatterParse for the path.
std::expected<SubagentDefinition, std::variant<FieldError, SubagentRegistryError>> parse_fields(
    const DocumentValue& fm, std::string body, std::string_view path) {
  using Out = std::variant<FieldError, SubagentRegistryError>;
  auto fail = [](std::string message) { return std::unexpected(Out{FieldError{std::move(message)}}); };
  if (!fm.is_object()) return fail("front matter is not a YAML mapping");
  static const std::vector<std::string_view> kKnown = {"name", "description", "ostrawind"};
  if (auto warned = templating::warn_unknown_front_matter_keys(fm, kKnown, path, "subagent"); !warned)
    return fail(std::move(warned.error()));

  const DocumentValue* section = nullptr;
  templating::OstrawindFrontMatter classified = templating::classify_ostrawind_in_mapping(fm);
  if (const auto* invalid = std::get_if<templating::OstrawindFrontMatter::Invalid>(&classified.v))
    return fail(invalid->message);
  if (const auto* mapping = std::get_if<templating::OstrawindFrontMatter::Mapping>(&classified.v))
    section = mapping->value;
  if (section != nullptr && section->contains("jinja"))
    return fail("ostrawind.jinja is not supported; subagent bodies render as templates unconditionally");

  SubagentDefinition d;
  const DocumentValue* name = fm.find("name");
  if (name == nullptr || !name->is_string())
    return std::unexpected(Out{SubagentRegistryError::of(Kind::MissingName, std::string(path))});
  d.name = name->as_string();
  if (const DocumentValue* description = fm.find("description")) {
    if (!description->is_string()) return fail("description field must be a string");
    d.description = description->as_string();
  }

  if (section != nullptr) {
    auto model = parse_optional_text(section, "model");
    if (!model) return fail(std::move(model.error().message));
    d.model = std::move(*model);
    const std::string_view hint_key = section->contains("autonomous_hint") ? "autonomous_hint" : "auto_facet_hint";
    auto hint = parse_optional_text(section, hint_key);
    if (!hint) return fail(std::move(hint.error().message));
    d.autonomous_hint = std::move(*hint);
  }

  struct ListField {
    std::string_view key;
    std::vector<std::string>* into;
  };
  for (const ListField& f : {ListField{"fallback_models", &d.fallback_models}, ListField{"tools", &d.tools},
                             ListField{"tools_deny", &d.tools_deny}, ListField{"undeferred_tools", &d.undeferred_tools}}) {
    auto list = parse_string_list(section, f.key);
    if (!list) return fail(std::move(list.error().message));
    *f.into = std::move(*list);
  }
  if (auto bad = check_lists(d)) return fail(std::move(*bad));

  auto spawn = parse_bool(section, "allow_subagent_spawn");
  if (!spawn) return fail(std::move(spawn.error().message));
  d.allow_subagent_spawn = *spawn;
  for (const ListField& f : {ListField{"skills_allow", &d.skills_allow}, ListField{"skills_deny", &d.skills_deny}}) {
    auto list = parse_string_list(section, f.key);
    if (!list) return fail(std::move(list.error().message));
    *f.into = std::move(*list);
  }
  auto inherit = parse_bool(section, "inherit_tools");
  if (!inherit) return fail(std::move(inherit.error().message));
  d.inherit_tools = *inherit;

  if (d.inherit_tools && d.skills_allow.empty()) {
    OW_LOG_INFO(kSubagentFileTarget,
                "subagent declares inherit_tools: true and skills_allow: [] (allow-all skills); this subagent will "
                "have access to every model-invocable skill in the registry, which is broader than the caller's facet "
                "by default. Set an explicit skills_allow / skills_deny to constrain the delegate's skill surface. "
                "(This is intentional for the shipped general-purpose subagents and is informational.)",
                {"file", path});
  }
  if (!d.inherit_tools && d.tools.empty()) {
    OW_LOG_WARN(kSubagentFileTarget,
                "subagent declares inherit_tools: false (default) and tools: []; the resulting subagent will only "
                "have the four job-control tools \u2014 set inherit_tools: true or list at least one tool",
                {"file", path});
  }

  const DocumentValue* schema = section != nullptr ? section->find("exit_tool_schema") : nullptr;
  if (schema != nullptr) {
    auto converted = to_json(*schema);
    if (!converted) return fail("exit_tool_schema field could not be converted to JSON: " + converted.error());
    d.exit_tool_schema = std::move(*converted);
    d.exit_tool_schema_explicit = true;
  } else {
    d.exit_tool_schema = boost::json::value(default_exit_tool_schema());
  }
  d.raw_body_template = std::move(body);
  return d;
}

}  // namespace

std::string SubagentRegistryError::display() const {
  switch (kind) {
    case Kind::NoFrontMatter: return fmt::format("subagent file {} has no front matter", first);
    case Kind::FrontMatterParse: return fmt::format("subagent file {} front matter parse error: {}", first, second);
    case Kind::MissingName: return fmt::format("subagent file {} has no 'name' field", first);
    case Kind::NameStemMismatch:
      return fmt::format("subagent file {} has 'name: {}' but filename stem is '{}'; they must match", first, second,
                         third);
    case Kind::Io: return fmt::format("I/O error reading {}: {}", first, second);
    case Kind::SourceFailed: return fmt::format("subagent source '{}' failed: {}", first, second);
    case Kind::ConfigKeyMismatch:
      return fmt::format("subagent config key '{}' points to definition named '{}'; they must match", first, second);
    case Kind::UnknownModel: return fmt::format("subagent '{}' references unknown model '{}'", first, second);
    case Kind::GroupModelWithFallbacks:
      return fmt::format("subagent '{}' cannot combine group model '{}' with fallback_models", first, second);
    case Kind::UnknownFallbackModel:
      return fmt::format("subagent '{}' references unknown fallback model '{}'", first, second);
    case Kind::UndeferredToolNotInTools:
      return fmt::format("subagent '{}' undefers tool '{}' which is not in its effective tools list", first, second);
    case Kind::ReservedExitTool:
      return fmt::format(
          "subagent '{}' lists reserved tool 'exit_tool'; exit handling is controlled by exit_tool_schema", first);
    case Kind::ReservedSwitchFacet:
      return fmt::format("subagent '{}' lists reserved tool 'switch_facet'; subagents cannot switch facets", first);
    case Kind::DeniedAndUndeferred:
      return fmt::format(
          "subagent '{}' has '{}' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly "
          "schema-exposed",
          first, second);
    case Kind::ExitToolSchemaNotObject:
      return fmt::format("subagent '{}' exit_tool_schema must be a JSON object when present", first);
  }
  return {};
}

const boost::json::object& default_exit_tool_schema() {
  static const boost::json::object schema = [] {
    boost::json::object properties;
    properties["success"] =
        boost::json::object{{"type", "boolean"}, {"description", "Whether the task was completed successfully"}};
    properties["summary"] = boost::json::object{
        {"type", "string"}, {"description", "Brief summary of what you accomplished or why you are exiting"}};
    boost::json::object out;
    out["type"] = "object";
    out["properties"] = std::move(properties);
    out["required"] = boost::json::array{"success", "summary"};
    out["additionalProperties"] = false;
    return out;
  }();
  return schema;
}

std::expected<SubagentDefinition, SubagentRegistryError> parse_subagent_definition(std::string_view text,
                                                                                   std::string_view path) {
  templating::FrontMatterStrict strict = templating::parse_front_matter_strict(text);
  if (std::holds_alternative<templating::FrontMatterStrict::Absent>(strict.v))
    return std::unexpected(SubagentRegistryError::of(Kind::NoFrontMatter, std::string(path)));
  if (auto* invalid = std::get_if<templating::FrontMatterStrict::Invalid>(&strict.v))
    return std::unexpected(SubagentRegistryError::of(Kind::FrontMatterParse, std::string(path), std::move(invalid->message)));
  auto& present = std::get<templating::FrontMatterStrict::Present>(strict.v);
  auto parsed = parse_fields(present.value, std::move(present.body), path);
  if (parsed) return std::move(*parsed);
  if (auto* field = std::get_if<FieldError>(&parsed.error()))
    return std::unexpected(SubagentRegistryError::of(Kind::FrontMatterParse, std::string(path), std::move(field->message)));
  return std::unexpected(std::get<SubagentRegistryError>(std::move(parsed.error())));
}

boost::json::object front_matter_json_schema() {
  auto nullable = [](std::string_view type, std::string_view description) {
    return boost::json::object{{"type", boost::json::array{type, "null"}}, {"description", description}};
  };
  auto nullable_list = [](std::string_view description) {
    return boost::json::object{{"type", boost::json::array{"array", "null"}},
                               {"items", boost::json::object{{"type", "string"}}},
                               {"description", description}};
  };
  boost::json::object product_properties;
  product_properties["model"] = nullable("string", "Model this subagent uses, overriding the session default.");
  product_properties["autonomous_hint"] = nullable(
      "string",
      "Guidance for the autonomous permission classifier: in Autonomous mode,\nOstrawind adds this text to the "
      "classifier's context for each tool\ncall made by this subagent, steering the allow, ask, and deny\ndecision.");
  product_properties["auto_facet_hint"] = nullable("string", "Backwards-compatible alias of `autonomous_hint`.");
  product_properties["fallback_models"] =
      nullable_list("Models Ostrawind tries, in order, if the primary model is unavailable.");
  product_properties["tools"] = nullable_list("Tools this subagent can use, as tool names or `tag!` groups.");
  product_properties["tools_deny"] = nullable_list("Tools to exclude after `tools` expands.");
  product_properties["undeferred_tools"] =
      nullable_list("Tools to always send in full, even under native-deferred tool loading.");
  product_properties["allow_subagent_spawn"] =
      nullable("boolean", "Whether this subagent may spawn its own subagents.");
  product_properties["exit_tool_schema"] = boost::json::object{
      {"description",
       "Custom schema for the subagent's exit tool, replacing the default.\nDeclaring this key also makes Ostrawind "
       "log a warning when the\nsubagent finishes without calling its exit tool, and warn at load\nwhen a "
       "`status`/`kind`/`outcome` enum carries values the exit check\ndoes not recognize; unrecognized-status "
       "payloads are retried and\nthen salvaged to the parent. See the Subagents page in the manual."}};
  product_properties["skills_allow"] =
      nullable_list("Skills this subagent can invoke, as skill names or `tag!` groups.");
  product_properties["skills_deny"] = nullable_list("Skills to exclude from `skills_allow`.");
  product_properties["inherit_tools"] =
      nullable("boolean", "Whether this subagent inherits the caller's tools instead of using\n`tools`.");

  boost::json::object product;
  product["description"] = "Ostrawind-specific subagent controls.";
  product["type"] = "object";
  product["properties"] = std::move(product_properties);

  boost::json::object properties;
  properties["name"] = boost::json::object{{"type", "string"}, {"description", "Display name of the subagent."}};
  properties["description"] = nullable("string", "Short summary of what the subagent does.");
  properties["ostrawind"] = boost::json::object{
      {"anyOf", boost::json::array{boost::json::object{{"const", true}},
                                   boost::json::object{{"$ref", "#/$defs/SubagentOstrawindFrontMatter"}}}}};

  boost::json::object root;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = "Subagent frontmatter";
  root["type"] = "object";
  root["properties"] = std::move(properties);
  // The generated form lists `ostrawind` as required too; only `name` is.
  root["required"] = boost::json::array{"name"};
  root["$defs"] = boost::json::object{{"SubagentOstrawindFrontMatter", std::move(product)}};
  return root;
}

}  // namespace ow::daemon::subagent_registry
