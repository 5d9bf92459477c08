// Field tables and codecs of the request option types.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/options/record_codecs.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/request_option_declaration.hpp"
#include "core/options/request_option_values.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {

constexpr std::string_view kKeyPattern = "^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$";
constexpr std::string_view kKeyDescription = "A validated lowercase snake_case request-option key.";
constexpr std::string_view kBoundedDescription = "A UTF-8 string whose encoded length is at most 512 bytes.";
constexpr std::string_view kValueDescription = "A boolean or an open request-option string value.";
constexpr std::string_view kUntaggedWire = "data did not match any variant of untagged enum Wire";
constexpr std::string_view kMapDescription = "An ordered key/value assignment map.";

json::value key_schema(bool openapi) {
  return string_schema({}, openapi ? kKeyPattern : std::string_view{}, kKeyDescription);
}

class ValueOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& value = static_cast<const RequestOptionValue*>(v)->v;
    if (auto* b = std::get_if<RequestOptionValue::Boolean>(&value)) return s.boolean(b->value);
    if (auto* e = std::get_if<RequestOptionValue::Enum>(&value)) return s.str(e->value.as_str());
    s.str(std::get<RequestOptionValue::Open>(value).value.as_str());
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    auto* out = static_cast<RequestOptionValue*>(v);
    if (n.kind() == rl::NodeKind::boolean) {
      *out = RequestOptionValue::boolean(n.as_bool());
      return;
    }
    if (n.kind() == rl::NodeKind::string) {
      if (auto s = BoundedRequestOptionString::make(std::string(n.as_string()))) {
        *out = RequestOptionValue::open(std::move(*s));
        return;
      }
    }
    rl::fail(std::string(kUntaggedWire), n);
  }
  std::string_view schema_name() const override { return "RequestOptionValue"; }
  json::value schema(rl::SchemaGen& g) const override {
    if (g.openapi())
      return json::object{{"oneOf", json::array{json::object{{"type", "boolean"}},
                                                json::object{{"type", "string"},
                                                             {"description", "An open request-option string value."}}}},
                          {"description", kValueDescription}};
    return json::object{{"description", kValueDescription},
                        {"anyOf", json::array{json::object{{"type", "boolean"}},
                                              json::object{{"type", "string"}, {"maxLength", 512}}}}};
  }
};

class AssignmentMapOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const RequestOptionAssignmentMap*>(v);
    s.begin_map(m.len());
    for (const auto& [k, val] : m) {
      s.str(k.as_str());
      rl::ops_of<RequestOptionValue>().write(&val, s);
    }
    s.end_map();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, "an object of unique request-option keys");
    auto* out = static_cast<RequestOptionAssignmentMap*>(v);
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto key = RequestOptionKey::make(std::string(n.key(i)));
      if (!key) rl::fail(key.error().display(), n.value(i));
      RequestOptionValue value;
      rl::ops_of<RequestOptionValue>().read(&value, n.value(i), c);
      if (out->get(*key)) rl::fail("duplicate request option key: " + key->as_str(), n.value(i));
      out->insert(std::move(*key), std::move(value));
    }
  }
  bool is_empty(const void* v) const override { return static_cast<const RequestOptionAssignmentMap*>(v)->is_empty(); }
  std::string_view schema_name() const override { return "RequestOptionAssignmentMap"; }
  json::value schema(rl::SchemaGen& g) const override {
    json::object o{{"type", "object"}};
    if (g.openapi()) o["propertyNames"] = key_schema(true);
    o["additionalProperties"] = g.ref_or_inline(rl::ops_of<RequestOptionValue>());
    o["description"] = kMapDescription;
    return o;
  }
};

// A wrapper with the map's JSON form under its own name and description.
template <class W>
class WrapperOps final : public rl::TypeOps {
 public:
  WrapperOps(std::string_view name, std::string_view description) : name_(name), description_(description) {}
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { map().write(&static_cast<const W*>(v)->map, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { map().read(&static_cast<W*>(v)->map, n, c); }
  bool is_empty(const void* v) const override { return static_cast<const W*>(v)->map.is_empty(); }
  std::string_view schema_name() const override { return name_; }
  json::value schema(rl::SchemaGen& g) const override {
    if (g.openapi()) return with_description(g.ref_or_inline(map()), description_);
    return with_description(map().schema(g), description_);
  }

 private:
  static const rl::TypeOps& map() { return rl::ops_of<RequestOptionAssignmentMap>(); }
  std::string_view name_;
  std::string_view description_;
};

class RawProviderValueMapOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const BoundedRawProviderValueMap*>(v);
    s.begin_map(m.len());
    for (const auto& [k, val] : m) {
      s.str(k.as_str());
      s.str(val.as_str());
    }
    s.end_map();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::object)
      rl::fail_invalid_type(n, "an object containing at most 32 raw provider values");
    auto* out = static_cast<BoundedRawProviderValueMap*>(v);
    const auto& bounded = rl::ops_of<BoundedRequestOptionString>();
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto name = BoundedRequestOptionString::make(std::string(n.key(i)));
      if (!name) rl::fail(name.error().display(), n.value(i));
      BoundedRequestOptionString value;
      bounded.read(&value, n.value(i), c);
      if (out->iter().contains(*name)) rl::fail("duplicate raw provider value key: " + name->as_str(), n.value(i));
      if (!out->insert(*name, std::move(value)))
        rl::fail("raw provider value map exceeds 32 entries", n.value(i));
    }
  }
  bool is_empty(const void* v) const override { return static_cast<const BoundedRawProviderValueMap*>(v)->is_empty(); }
  std::string_view schema_name() const override { return "BoundedRawProviderValueMap"; }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"type", "object"},
                        {"propertyNames", string_schema({}, {}, kBoundedDescription)},
                        {"additionalProperties", g.ref_or_inline(rl::ops_of<BoundedRequestOptionString>())},
                        {"description", "Ordered, bounded raw provider-returned option values."}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<RequestOptionKey>) {
  static const TextCodecOps ops({
      "RequestOptionKey",
      [](const void* v) { return static_cast<const RequestOptionKey*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto k = RequestOptionKey::make(std::string(text));
        if (!k) return k.error().display();
        *static_cast<RequestOptionKey*>(v) = std::move(*k);
        return std::nullopt;
      },
      [](rl::SchemaGen& g) { return key_schema(g.openapi()); },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<BoundedRequestOptionString>) {
  static const TextCodecOps ops({
      "BoundedRequestOptionString",
      [](const void* v) { return static_cast<const BoundedRequestOptionString*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto s = BoundedRequestOptionString::make(std::string(text));
        if (!s) return s.error().display();
        *static_cast<BoundedRequestOptionString*>(v) = std::move(*s);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, kBoundedDescription); },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<RequestOptionValue>) {
  static const ValueOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<RequestOptionAssignmentMap>) {
  static const AssignmentMapOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<EffectiveRequestOptions>) {
  static const WrapperOps<EffectiveRequestOptions> ops(
      "EffectiveRequestOptions", "Effective request options after defaults and explicit values are resolved.");
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<NondefaultExplicitOptions>) {
  static const WrapperOps<NondefaultExplicitOptions> ops("NondefaultExplicitOptions",
                                                         "Explicit options that differ from their defaults.");
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<BoundedRawProviderValueMap>) {
  static const RawProviderValueMapOps ops;
  return ops;
}

OW_RL_DEFINE(RequestOptionValueKind,
  string_enum<RequestOptionValueKind>("RequestOptionValueKind",
    doc("Whether a declaration accepts booleans or named string values."),
    value(RequestOptionValueKind::Boolean, "boolean"),
    value(RequestOptionValueKind::Enum, "enum")))

OW_RL_DEFINE(RequestOptionDeclaration,
  record<RequestOptionDeclaration>("RequestOptionDeclaration",
    doc("Trusted code-owned declaration for one request option."),
    field<&RequestOptionDeclaration::key>("key"),
    field<&RequestOptionDeclaration::value_kind>("value_kind"),
    field<&RequestOptionDeclaration::accepted_values>("accepted_values"),
    field<&RequestOptionDeclaration::key_aliases>("key_aliases"),
    field<&RequestOptionDeclaration::value_aliases>("value_aliases",
      openapi_schema(R"({"type":"object","propertyNames":{"type":"string","description":"A UTF-8 string whose encoded length is at most 512 bytes."},"additionalProperties":{"$ref":"#/components/schemas/BoundedRequestOptionString"}})")),
    field<&RequestOptionDeclaration::quarantined>("quarantined"),
    field<&RequestOptionDeclaration::incompatible_with>("incompatible_with")))

OW_RL_DEFINE(RequestTimingPolicy,
  record<RequestTimingPolicy>("RequestTimingPolicy",
    field<&RequestTimingPolicy::stream_idle_timeout_secs>("stream_idle_timeout_secs"),
    field<&RequestTimingPolicy::first_event_timeout_secs>("first_event_timeout_secs"),
    field<&RequestTimingPolicy::total_timeout_secs>("total_timeout_secs"),
    field<&RequestTimingPolicy::disable_fast_retry_veto>("disable_fast_retry_veto", default_on_read)))

}  // namespace ow::core
