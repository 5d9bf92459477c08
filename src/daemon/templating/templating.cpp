#include "daemon/templating/templating.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "capability_catalog/frontmatter.hpp"
#include "config/document/readers.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/templating/jinja/environment.hpp"
#include "daemon/templating/render_state.hpp"

namespace ow::daemon::templating {

namespace {

using jinja::Value;

constexpr std::string_view kTemplatingTarget = "ostrawind_daemon::templating";

enum class GlobalKind {
  has_tool,
  tool_name,
  get_tool,
  has_mcp,
  is_model_variant,
  has_skill,
  at_least_spice_level,
  is_web_search_available,
  is_decision_agent_available,
  using_orchestrator,
  transclude,
};

struct GlobalSpec {
  std::string_view name;
  GlobalKind kind;
  std::size_t arity;
};

// Registration order.
constexpr std::array<GlobalSpec, 11> kGlobals = {{
    {"has_tool", GlobalKind::has_tool, 1},
    {"tool_name", GlobalKind::tool_name, 1},
    {"get_tool", GlobalKind::get_tool, 1},
    {"has_mcp", GlobalKind::has_mcp, 1},
    {"is_model_variant", GlobalKind::is_model_variant, 1},
    {"has_skill", GlobalKind::has_skill, 1},
    {"at_least_spice_level", GlobalKind::at_least_spice_level, 1},
    {"is_web_search_available", GlobalKind::is_web_search_available, 0},
    {"is_decision_agent_available", GlobalKind::is_decision_agent_available, 0},
    {"using_orchestrator", GlobalKind::using_orchestrator, 1},
    {"transclude", GlobalKind::transclude, 1},
}};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class GlobalFunction final : public jinja::Callable {
 public:
  explicit GlobalFunction(GlobalSpec spec) : spec_(spec) {}
  std::string_view name() const override { return spec_.name; }

  std::expected<Value, std::string> call(const jinja::CallArgs& args) const override {
    if (!args.keywords.empty()) return std::unexpected(fmt::format("{}() takes no keyword arguments", spec_.name));
    if (args.positional.size() != spec_.arity) {
      return std::unexpected(fmt::format("{}() takes {} argument{} ({} given)", spec_.name, spec_.arity,
                                         spec_.arity == 1 ? "" : "s", args.positional.size()));
    }
    if (spec_.kind == GlobalKind::at_least_spice_level) {
      const Value& level = args.positional[0];
      if (!level.is_int()) return std::unexpected(fmt::format("at_least_spice_level() needs an integer, not {}", jinja::type_name(level)));
      const TemplateContext* c = detail::render_state().context.get();
      return Value::boolean(c != nullptr && level.as_int() <= static_cast<std::int64_t>(c->spice_level));
    }
    std::string_view text;
    if (spec_.arity == 1) {
      const Value& arg = args.positional[0];
      if (!arg.is_string()) {
        if (arg.is_undefined()) return std::unexpected(jinja::to_string(arg).error());
        return std::unexpected(fmt::format("{}() needs a string, not {}", spec_.name, jinja::type_name(arg)));
      }
      text = arg.as_string();
    }
    const TemplateContext* c = detail::render_state().context.get();
    switch (spec_.kind) {
      case GlobalKind::has_tool: return Value::boolean(c && contains(c->available_tools, text));
      case GlobalKind::tool_name:
        return Value::string(c ? core::tool_display_name(c->tool_name_prefix, text) : std::string(text));
      case GlobalKind::get_tool:
        if (c) {
          for (const auto& entry : c->tool_library) {
            if (entry.name == text) return tool_library_entry_value(entry);
          }
        }
        return Value::undefined(fmt::format("no tool named '{}' in the tool library", text));
      case GlobalKind::has_mcp: return Value::boolean(c && contains(c->available_mcp_servers, text));
      case GlobalKind::is_model_variant: return Value::boolean(c && c->model_variant == text);
      case GlobalKind::has_skill:
        return Value::boolean(c && std::any_of(c->available_skills.begin(), c->available_skills.end(),
                                               [text](const auto& s) { return s.name == text; }));
      case GlobalKind::is_web_search_available: return Value::boolean(c && c->web_search_available);
      case GlobalKind::is_decision_agent_available: return Value::boolean(c && c->decision_agent_available);
      case GlobalKind::using_orchestrator: return Value::boolean(c && contains(c->orchestrators, text));
      case GlobalKind::transclude: {
        auto rendered = detail::transclude(text);
        if (!rendered) return std::unexpected(rendered.error().display());
        return Value::string(std::move(*rendered));
      }
      case GlobalKind::at_least_spice_level: break;
    }
    return Value::boolean(false);
  }

 private:
  GlobalSpec spec_;
};

jinja::Environment& environment() {
  // Built on first use and kept for the life of the process.
  static jinja::Environment* env = [] {
    auto* e = new jinja::Environment([](std::string_view name) -> std::optional<std::string> {
      auto& sources = detail::render_state().sources;
      auto found = sources.find(std::string(name));
      if (found == sources.end()) return std::nullopt;
      return std::string(found->second);
    });
    for (const GlobalSpec& spec : kGlobals) {
      e->add_global(std::string(spec.name), Value::callable(std::make_shared<GlobalFunction>(spec)));
    }
    return e;
  }();
  return *env;
}

TemplateError engine_error(const jinja::Error& error) {
  if (error.line > 0) return TemplateError{TemplateError::RenderWithLine{error.message, error.line}};
  return TemplateError{TemplateError::Render{error.message}};
}

// Splits "---" front matter off; nothing when there is no opening or closing delimiter.
std::optional<capability_catalog::FrontMatterSplit> split_front_matter(std::string_view text) {
  const std::optional<std::string_view> rest = capability_catalog::strip_frontmatter_open(text);
  if (!rest) return std::nullopt;
  return capability_catalog::split_at_frontmatter_close(*rest);
}

}  // namespace

namespace detail {

RenderState& render_state() {
  thread_local RenderState state;
  return state;
}

std::expected<std::string, TemplateError> render_pipeline(std::string_view source,
                                                          std::shared_ptr<const TemplateContext> context) {
  if (source.size() > kTemplateMaxBytes) return std::unexpected(TemplateError{TemplateError::ExpandedTooLarge{}});
  RenderState& state = render_state();
  const std::string name = template_name_for_source(source);
  state.sources[name] = source;

  struct RestoreContext {
    RenderState& state;
    std::shared_ptr<const TemplateContext> previous;
    ~RestoreContext() { state.context = std::move(previous); }
  } restore{state, std::exchange(state.context, context)};

  auto tpl = environment().get_template(name);
  state.sources.erase(name);
  if (!tpl) return std::unexpected(engine_error(tpl.error()));
  if (state.variables_for != context.get()) {
    state.variables = context->to_variables();
    state.variables_for = context.get();
  }
  // Each conversion gets its own project_vars object and so its own missing-path tracker.
  const Value::Map fresh = {{"project_vars", template_value(context->project_vars)}};
  auto out = environment().render(**tpl, fresh, state.variables);
  if (!out) return std::unexpected(engine_error(out.error()));
  if (out->size() > kTemplateMaxBytes) return std::unexpected(TemplateError{TemplateError::ExpandedTooLarge{}});
  return std::move(*out);
}

}  // namespace detail

std::string TemplateError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RenderWithLine>) {
          return fmt::format("template render error at line {}: {}", e.line, e.message);
        } else if constexpr (std::is_same_v<T, Render>) {
          return "template render error: " + e.message;
        } else if constexpr (std::is_same_v<T, FrontMatter>) {
          return "front matter yaml parse error: " + e.message;
        } else if constexpr (std::is_same_v<T, UnsupportedTranscludeSource>) {
          return fmt::format("unsupported transclude source '{}'", e.target);
        } else if constexpr (std::is_same_v<T, UnknownTranscludeSource>) {
          return fmt::format("unknown transclude source '{}'", e.target);
        } else if constexpr (std::is_same_v<T, TranscludeCycle>) {
          return "transclude cycle detected: " + e.chain;
        } else if constexpr (std::is_same_v<T, TranscludeDepthExceeded>) {
          return fmt::format("transclude depth exceeded while expanding '{}'", e.target);
        } else if constexpr (std::is_same_v<T, TranscludeFileUnreadable>) {
          return fmt::format("transclude file '{}' could not be read: {}", e.target, e.error);
        } else if constexpr (std::is_same_v<T, TranscludeTargetInvalid>) {
          return fmt::format("transclude target '{}' {}", e.target, e.reason);
        } else if constexpr (std::is_same_v<T, ExpandedTooLarge>) {
          return fmt::format("expanded template exceeded {} bytes", e.limit);
        } else {
          return fmt::format("plugin transclude '{}' failed: {}", e.target, e.error);
        }
      },
      v);
}

std::string template_name_for_source(std::string_view source) {
  std::string keyed(source);
  keyed.push_back('\xff');
  return fmt::format("t{:016x}", base::siphash_1_3(base::SipKey{}, keyed));
}

std::uint64_t compiled_template_count() { return environment().compile_count(); }

std::expected<std::string, TemplateError> render_template(std::string_view source, const TemplateContext& context) {
  detail::RenderScope scope;
  return detail::render_pipeline(source, std::make_shared<const TemplateContext>(context));
}

std::expected<std::string, TemplateError> render_with_current_context(std::string_view source) {
  std::shared_ptr<const TemplateContext> context = detail::render_state().context;
  if (!context) return std::unexpected(TemplateError{TemplateError::Render{"no render in progress on this thread"}});
  return detail::render_pipeline(source, std::move(context));
}

FrontMatterParse parse_front_matter(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return FrontMatterParse{std::nullopt, std::string(text)};
  auto parsed = config::parse_yaml(split->yaml);
  if (!parsed) {
    OW_LOG_DEBUG(kTemplatingTarget, "front matter yaml parse failed; treating as absent", {"err", parsed.error().display()});
    return FrontMatterParse{std::nullopt, std::string(text)};
  }
  return FrontMatterParse{std::move(*parsed), std::string(split->body)};
}

FrontMatterStrict parse_front_matter_strict(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return FrontMatterStrict{FrontMatterStrict::Absent{}};
  auto parsed = config::parse_yaml(split->yaml);
  if (!parsed) return FrontMatterStrict{FrontMatterStrict::Invalid{parsed.error().display()}};
  return FrontMatterStrict{
      FrontMatterStrict::Present{std::move(*parsed), std::string(split->body), std::string(split->yaml)}};
}

namespace {

// `yaml`: the mapping's text, when keys that are not strings are to stop the check.
std::expected<void, std::string> warn_unknown_keys(const config::DocumentValue& mapping,
                                                   const std::vector<std::string_view>& known_keys,
                                                   std::string_view file, std::string_view definition_kind,
                                                   const std::optional<std::string_view>& yaml) {
  for (const config::DocumentMember& member : mapping.members()) {
    if (yaml && !config::yaml_key_is_string(*yaml, member)) return std::unexpected(std::string(kFrontMatterKeysMustBeStrings));
    if (std::find(known_keys.begin(), known_keys.end(), member.key) != known_keys.end()) continue;
    OW_LOG_WARN(kTemplatingTarget, "ignoring unknown YAML front matter field", {"file", file}, {"path", "$." + member.key},
                {"field", member.key}, {"definition_kind", definition_kind});
  }
  return {};
}

}  // namespace

std::expected<void, std::string> warn_unknown_front_matter_keys(const config::DocumentValue& mapping,
                                                                const std::vector<std::string_view>& known_keys,
                                                                std::string_view file, std::string_view definition_kind) {
  return warn_unknown_keys(mapping, known_keys, file, definition_kind, std::nullopt);
}

std::expected<void, std::string> warn_unknown_front_matter_keys(const FrontMatterStrict::Present& front_matter,
                                                                const std::vector<std::string_view>& known_keys,
                                                                std::string_view file, std::string_view definition_kind) {
  return warn_unknown_keys(front_matter.value, known_keys, file, definition_kind, std::string_view(front_matter.yaml));
}

OstrawindFrontMatter classify_ostrawind_in_mapping(const config::DocumentValue& mapping) {
  const config::DocumentValue* value = mapping.find("ostrawind");
  if (value == nullptr) return OstrawindFrontMatter{OstrawindFrontMatter::Absent{}};
  if (value->is_bool()) {
    if (value->as_bool()) return OstrawindFrontMatter{OstrawindFrontMatter::Enabled{}};
    return OstrawindFrontMatter{OstrawindFrontMatter::Invalid{"ostrawind field must be true or a mapping, not false"}};
  }
  if (value->is_object()) return OstrawindFrontMatter{OstrawindFrontMatter::Mapping{value}};
  return OstrawindFrontMatter{OstrawindFrontMatter::Invalid{"ostrawind field must be true or a mapping"}};
}

OstrawindFrontMatter classify_ostrawind_front_matter(const std::optional<config::DocumentValue>& front_matter) {
  if (!front_matter || !front_matter->is_object()) return OstrawindFrontMatter{OstrawindFrontMatter::Absent{}};
  return classify_ostrawind_in_mapping(*front_matter);
}

}  // namespace ow::daemon::templating
