#include "config/request_options.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/effective_config.hpp"
#include "config/inference.hpp"
#include "config/preset.hpp"

namespace ow::config {

namespace {

using core::RequestOptionDeclaration;
using core::RequestOptionKey;
using core::RequestOptionValue;

RequestOptionParseError invalid_syntax() { return {RequestOptionParseError::InvalidSyntax{}}; }
RequestOptionParseError invalid_reference() { return {RequestOptionParseError::InvalidModelReference{}}; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_value_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

struct Split {
  std::string_view reference;
  std::optional<std::string_view> bracket;   // the text between the brackets
};

// Grammar only: the model reference must parse, the assignments must be well formed.
std::expected<Split, RequestOptionParseError> check_syntax(std::string_view selector) {
  const std::string_view t = base::trim_unicode_whitespace(selector);
  Split out;
  std::size_t open = t.find('[');
  if (open == std::string_view::npos) {
    if (t.find(']') != std::string_view::npos) return std::unexpected(invalid_syntax());
    out.reference = t;
  } else {
    out.reference = t.substr(0, open);
    std::string_view rest = t.substr(open + 1);
    if (out.reference.empty() || rest.empty() || out.reference.find(']') != std::string_view::npos || !rest.ends_with(']'))
      return std::unexpected(invalid_syntax());
    rest.remove_suffix(1);
    if (rest.find_first_of("[]") != std::string_view::npos) return std::unexpected(invalid_syntax());
    out.bracket = rest;
  }
  if (!parse_inference_behavior_ref(out.reference)) return std::unexpected(invalid_reference());
  if (out.bracket && !out.bracket->empty()) {
    std::string_view list = *out.bracket;
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view pair = list.substr(0, comma);
      if (std::ranges::any_of(pair, is_ascii_space)) return std::unexpected(invalid_syntax());
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected(invalid_syntax());
      std::string_view key = pair.substr(0, eq);
      std::string_view value = pair.substr(eq + 1);
      if (!core::is_request_option_key(key) || value.empty() || !std::ranges::all_of(value, is_value_byte))
        return std::unexpected(invalid_syntax());
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string value_text(const RequestOptionValue& v) {
  if (const auto* b = std::get_if<RequestOptionValue::Boolean>(&v.v)) return b->value ? "true" : "false";
  if (const auto* e = std::get_if<RequestOptionValue::Enum>(&v.v)) return e->value.as_str();
  return std::get<RequestOptionValue::Open>(v.v).value.as_str();
}

void merge_sorted_unique(std::vector<RequestOptionKey>& into, const std::vector<RequestOptionKey>& more) {
  into.insert(into.end(), more.begin(), more.end());
  std::ranges::sort(into);
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

RequestOptionKey key_of(std::string_view text) { return *RequestOptionKey::from_str(text); }

core::BoundedRequestOptionString bounded(std::string_view text) {
  return *core::BoundedRequestOptionString::make(std::string(text));
}

RequestOptionDeclaration enum_declaration(std::string_view key, std::initializer_list<std::string_view> values) {
  auto d = RequestOptionDeclaration::make(key_of(key), core::RequestOptionValueKind::Enum);
  for (auto v : values) d.add_accepted_value(bounded(v));
  return d;
}

RequestOptionDeclaration boolean_declaration(std::string_view key) {
  auto d = RequestOptionDeclaration::make(key_of(key), core::RequestOptionValueKind::Boolean);
  d.add_accepted_value(bounded("true"));
  d.add_accepted_value(bounded("false"));
  return d;
}

}  // namespace

std::string CapabilitySetError::display() const {
  if (kind == Kind::duplicate_key) return "duplicate request option key: " + key;
  return "request option alias collides: " + key;
}

std::string RequestOptionParseError::display() const {
  struct Display {
    std::string operator()(const InvalidSyntax&) const { return "invalid request option selector syntax"; }
    std::string operator()(const InvalidModelReference&) const { return "invalid model reference"; }
    std::string operator()(const core::UnknownOptionKey& e) const { return e.display(); }
    std::string operator()(const core::InvalidOptionValue& e) const { return "invalid request option value: " + e.display(); }
    std::string operator()(const core::QuarantinedOption& e) const { return e.display(); }
    std::string operator()(const core::IncompatibleOptions& e) const { return e.display(); }
    std::string operator()(const DuplicateKey& e) const { return "duplicate request option key: " + e.key.as_str(); }
    std::string operator()(const CapabilitySetError& e) const {
      return "invalid request option capabilities: " + e.display();
    }
  };
  return std::visit(Display{}, v);
}

std::expected<RequestOptionCapabilitySet, CapabilitySetError> RequestOptionCapabilitySet::make(
    std::vector<RequestOptionDeclaration> declarations) {
  RequestOptionCapabilitySet set;
  for (auto& d : declarations)
    OW_TRY(set.insert_new(std::move(d)));
  return set;
}

std::expected<void, CapabilitySetError> RequestOptionCapabilitySet::insert_new(RequestOptionDeclaration declaration) {
  if (declarations_.contains(declaration.key))
    return std::unexpected(CapabilitySetError{CapabilitySetError::Kind::duplicate_key, declaration.key.as_str()});
  return insert(std::move(declaration));
}

std::expected<void, CapabilitySetError> RequestOptionCapabilitySet::insert(RequestOptionDeclaration d) {
  using K = CapabilitySetError::Kind;
  const RequestOptionKey k = d.key;
  if (aliases_.contains(k) || std::ranges::find(d.key_aliases, k) != d.key_aliases.end())
    return std::unexpected(CapabilitySetError{K::alias_collision, k.as_str()});
  {
    std::vector<RequestOptionKey> seen;
    for (const auto& a : d.key_aliases) {
      if (std::ranges::find(seen, a) != seen.end()) return std::unexpected(CapabilitySetError{K::alias_collision, a.as_str()});
      seen.push_back(a);
    }
  }
  if (auto old = declarations_.find(k); old != declarations_.end()) {
    merge_sorted_unique(d.key_aliases, old->second.key_aliases);
    merge_sorted_unique(d.incompatible_with, old->second.incompatible_with);
    for (const auto& [alias, value] : old->second.value_aliases) d.value_aliases.try_emplace(alias, value);
  }
  auto aliases = aliases_;
  for (const auto& a : d.key_aliases) {
    auto it = aliases.find(a);
    if (a == k || (it != aliases.end() && it->second != k)) return std::unexpected(CapabilitySetError{K::alias_collision, a.as_str()});
    aliases.insert_or_assign(a, k);
  }
  for (const auto& [alias, target] : aliases)
    if (alias != k && declarations_.contains(alias)) return std::unexpected(CapabilitySetError{K::alias_collision, alias.as_str()});
  declarations_.insert_or_assign(k, std::move(d));
  aliases_ = std::move(aliases);
  return {};
}

std::optional<RequestOptionKey> RequestOptionCapabilitySet::canonical_key(std::string_view key_or_alias) const {
  auto key = RequestOptionKey::from_str(key_or_alias);
  if (!key) return std::nullopt;
  if (declarations_.contains(*key)) return *key;
  if (auto it = aliases_.find(*key); it != aliases_.end() && declarations_.contains(it->second)) return it->second;
  return std::nullopt;
}

const RequestOptionDeclaration* RequestOptionCapabilitySet::get(std::string_view key_or_alias) const {
  auto key = canonical_key(key_or_alias);
  if (!key) return nullptr;
  return &declarations_.at(*key);
}

std::expected<std::pair<RequestOptionKey, RequestOptionValue>, RequestOptionParseError>
RequestOptionCapabilitySet::canonicalize_assignment(std::string_view key, const RequestOptionValue& value) const {
  const RequestOptionDeclaration* d = get(key);
  if (!d) return std::unexpected(RequestOptionParseError{core::UnknownOptionKey{std::string(key)}});
  if (d->quarantined) return std::unexpected(RequestOptionParseError{core::QuarantinedOption{d->key}});
  const bool is_bool = std::holds_alternative<RequestOptionValue::Boolean>(value.v);
  if (d->value_kind == core::RequestOptionValueKind::Enum) {
    if (is_bool) return std::unexpected(RequestOptionParseError{core::InvalidOptionValue::make(d->key, value_text(value))});
    auto parsed = d->parse_value(value_text(value));
    if (!parsed) return std::unexpected(RequestOptionParseError{parsed.error()});
    return std::pair{d->key, std::move(*parsed)};
  }
  if (is_bool) return std::pair{d->key, value};
  const std::string text = value_text(value);
  if (text == "true" || text == "false") return std::pair{d->key, RequestOptionValue::boolean(text == "true")};
  return std::unexpected(RequestOptionParseError{core::InvalidOptionValue::make(d->key, text)});
}

std::string ParsedSelector::to_canonical_string() const {
  std::string out = reference.model;
  if (reference.reasoning_effort) out.append("(").append(reference.reasoning_effort->as_str()).append(")");
  if (!options.is_empty()) {
    out += '[';
    bool first = true;
    for (const auto& [key, value] : options) {
      if (!first) out += ',';
      first = false;
      out += key.as_str() + "=" + value_text(value);
    }
    out += ']';
  }
  return out;
}

std::expected<void, RequestOptionParseError> validate_selector_syntax(std::string_view selector) {
  OW_TRY(check_syntax(selector));
  return {};
}

std::expected<ParsedSelector, RequestOptionParseError> parse_selector(std::string_view selector,
                                                                      const RequestOptionCapabilitySet& capabilities) {
  auto split = OW_TRY(check_syntax(selector));
  auto reference = parse_inference_behavior_ref(split.reference);
  if (!reference) return std::unexpected(invalid_reference());
  ParsedSelector out{std::move(*reference), {}};
  if (!split.bracket || split.bracket->empty()) return out;
  std::string_view list = *split.bracket;
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view pair = list.substr(0, comma);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view raw = pair.substr(eq + 1);
    auto canonical = capabilities.canonical_key(key);
    if (!canonical) return std::unexpected(RequestOptionParseError{core::UnknownOptionKey{std::string(key)}});
    if (out.options.get(*canonical)) return std::unexpected(RequestOptionParseError{RequestOptionParseError::DuplicateKey{*canonical}});
    const RequestOptionDeclaration& d = *capabilities.get(canonical->as_str());
    if (d.quarantined) return std::unexpected(RequestOptionParseError{core::QuarantinedOption{*canonical}});
    auto value = d.parse_value(raw);
    if (!value) return std::unexpected(RequestOptionParseError{value.error()});
    for (const auto& [existing, unused] : out.options) {
      const auto* other = capabilities.get(existing.as_str());
      auto lists = [&](const RequestOptionDeclaration& decl, const RequestOptionKey& target) {
        return std::ranges::any_of(decl.incompatible_with, [&](const RequestOptionKey& k) {
          return capabilities.canonical_key(k.as_str()) == target;
        });
      };
      if (lists(d, existing) || (other && lists(*other, *canonical))) {
        auto [first, second] = std::minmax(existing, *canonical);
        return std::unexpected(RequestOptionParseError{core::IncompatibleOptions{first, second}});
      }
    }
    out.options.insert(*canonical, std::move(*value));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<ParsedSelector, RequestOptionParseError> parse_model_selector(
    std::string_view selector, const RequestOptionCapabilitySet& capabilities) {
  return parse_selector(selector, capabilities);
}

RequestOptionCapabilitySet request_option_capability_set(ApiType api_type) {
  std::vector<RequestOptionDeclaration> d;
  switch (api_type) {
    case ApiType::Anthropic: d.push_back(enum_declaration("speed", {"fast", "standard"})); break;
    case ApiType::DeepInfraChatCompletions: d.push_back(boolean_declaration("fail_fast")); break;
    case ApiType::OpenRouterMessages:
      d.push_back(enum_declaration("data_collection", {"allow", "deny"}));
      d.push_back(boolean_declaration("zdr"));
      d.push_back(boolean_declaration("require_parameters"));
      d.push_back(boolean_declaration("allow_fallbacks"));
      d.push_back(enum_declaration("sort", {"price", "throughput", "latency"}));
      d.push_back(enum_declaration("service_tier", {"auto", "default", "fast", "flex", "priority", "scale"}));
      break;
    case ApiType::Test: d.push_back(enum_declaration("test_tier", {"standard", "priority"})); break;
    default: break;
  }
  // Built-in declarations are unique by construction.
  return *RequestOptionCapabilitySet::make(std::move(d));
}

std::vector<RequestOptionDeclaration> catalog_request_option_declarations(std::string_view catalog_id,
                                                                         std::string_view wire_id) {
  std::vector<RequestOptionDeclaration> out;
  const CatalogProvider* provider = catalog_by_name(catalog_id);
  if (!provider) return out;
  for (const CatalogModel& model : provider->models) {
    if (model.name != wire_id) continue;
    for (const CatalogRequestOption& option : model.request_options()) {
      auto key = RequestOptionKey::from_str(option.key);
      if (!key) continue;
      auto d = RequestOptionDeclaration::make(*key, option.values.empty() ? core::RequestOptionValueKind::Boolean
                                                                          : core::RequestOptionValueKind::Enum);
      for (std::string_view v : option.values)
        if (auto b = core::BoundedRequestOptionString::make(std::string(v))) d.add_accepted_value(std::move(*b));
      for (const auto& [alias, target] : option.value_aliases) {
        auto a = core::BoundedRequestOptionString::make(std::string(alias));
        auto t = core::BoundedRequestOptionString::make(std::string(target));
        if (a && t) d.add_value_alias(std::move(*a), std::move(*t));
      }
      out.push_back(std::move(d));
    }
    break;
  }
  return out;
}

RequestOptionCapabilitySet request_option_capabilities_for(ApiType api_type, std::optional<std::string_view> catalog_id,
                                                           std::string_view wire_id) {
  RequestOptionCapabilitySet set = request_option_capability_set(api_type);
  if (api_type == ApiType::Test || !catalog_id) return set;
  for (auto& d : catalog_request_option_declarations(*catalog_id, wire_id)) (void)set.insert(std::move(d));
  return set;
}

RequestOptionCapabilitySet request_option_capabilities(ApiType api_type, std::optional<std::string_view> catalog_id,
                                                       const ModelConfig& model) {
  return request_option_capabilities_for(api_type, catalog_id, model.provider_name);
}

RequestOptionCapabilitySet request_option_capabilities_for_model(const Config& config, const ModelConfig& model) {
  const ProviderConfig* provider = config.provider(model.provider);
  if (!provider) return {};
  std::optional<std::string_view> catalog;
  if (provider->catalog_name) catalog = *provider->catalog_name;
  return request_option_capabilities_for(provider->api_type, catalog, model.provider_name);
}

std::string QualifiedModelError::display() const {
  struct Display {
    std::string operator()(const InvalidModelReference& e) const { return "invalid model reference: " + e.message; }
    std::string operator()(const ModelNotConfigured& e) const { return "model '" + e.model + "' is not configured"; }
    std::string operator()(const InvalidReasoningEffort& e) const { return "invalid reasoning effort: " + e.message; }
    std::string operator()(const RequestOptionParseError& e) const { return e.display(); }
  };
  return std::visit(Display{}, v);
}

core::ResolvedSelectionV1 ResolvedModelSelection::resolved_selection(core::RequestOptionAssignmentMap options) const {
  return resolve_selection_for_model(model, reasoning_effort, std::move(options));
}

std::expected<ResolvedModelSelection, QualifiedModelError> resolve_qualified_model(std::string_view selector,
                                                                                   const Config& config) {
  using E = QualifiedModelError;
  std::string_view head = selector.substr(0, selector.find('['));
  auto reference = parse_inference_behavior_ref(head);
  if (!reference) return std::unexpected(E{E::InvalidModelReference{reference.error()}});
  auto name = resolve_model_selection_name(config, reference->model);
  if (!name) return std::unexpected(E{E::ModelNotConfigured{reference->model}});
  const ModelConfig& model = config.models.find(*name)->second;
  auto parsed = parse_selector(selector, request_option_capabilities_for_model(config, model));
  if (!parsed) return std::unexpected(E{parsed.error()});
  std::optional<core::ReasoningEffort> effort = parsed->reference.reasoning_effort;
  if (!effort) effort = resolve_default_model_effort(config, reference->model);
  auto checked = resolve_reasoning_effort_for_model(model, effort);
  if (!checked) return std::unexpected(E{E::InvalidReasoningEffort{checked.error()}});
  return ResolvedModelSelection{*name, model, std::move(*checked), std::move(*parsed)};
}

}  // namespace ow::config
