#include "base/record/define.hpp"
#include "config/integrations.hpp"

namespace ow::config {

namespace {

// Written and described by `record`; read by hand so that unknown keys are kept for validation.
class KeepsUnknownKeysOps final : public rl::TypeOps {
 public:
  using Reader = void (*)(void* v, rl::JsonNode n, rl::ReadCtx& c);
  KeepsUnknownKeysOps(std::unique_ptr<rl::TypeOps> record, Reader reader) : record_(std::move(record)), reader_(reader) {}
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override { record_->write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { reader_(v, n, c); }
  std::string_view schema_name() const override { return record_->schema_name(); }
  boost::json::value schema(rl::SchemaGen& g) const override { return record_->schema(g); }

 private:
  std::unique_ptr<rl::TypeOps> record_;
  Reader reader_;
};

std::string string_member(rl::JsonNode value, std::string_view message) {
  if (value.kind() != rl::NodeKind::string) rl::fail(std::string(message), value);
  return std::string(value.as_string());
}

void read_backend(void* v, rl::JsonNode n, rl::ReadCtx&) {
  auto& b = *static_cast<DecisionBackendConfig*>(v);
  if (n.kind() != rl::NodeKind::object) rl::fail("each decision backend must be a mapping", n);
  bool typed = false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const std::string_view key = n.key(i);
    const rl::JsonNode value = n.value(i);
    if (key == "type") {
      b.type = string_member(value, "decision backend `type` must be a string");
      typed = true;
    } else if (key == "key") {
      b.key = string_member(value, "decision backend `key` must be a string");
    } else if (key == "model") {
      b.model = string_member(value, "decision backend `model` must be a string");
    } else if (key == "base_url") {
      b.base_url = string_member(value, "decision backend `base_url` must be a string");
    } else {
      b.unknown_keys.insert_or_assign(std::string(key), rl::dom_from_node(value));
    }
  }
  if (!typed) rl::fail("decision backend requires a `type` (v1 supports `typesafe` and `systemone`)", n);
}

void read_decisions(void* v, rl::JsonNode n, rl::ReadCtx& c) {
  auto& d = *static_cast<DecisionIntegrationConfig*>(v);
  if (n.kind() != rl::NodeKind::object) rl::fail("integrations.decisions must be a mapping", n);
  for (std::size_t i = 0; i < n.size(); ++i) {
    const std::string_view key = n.key(i);
    const rl::JsonNode value = n.value(i);
    if (key == "active") {
      d.active = string_member(value, "integrations.decisions.active must be a string");
    } else if (key == "backends") {
      d.backends.clear();
      rl::ops_of<std::map<std::string, DecisionBackendConfig>>().read(&d.backends, value, c);
    } else {
      d.unknown_keys.insert_or_assign(std::string(key), rl::dom_from_node(value));
    }
  }
}

class RedactedIntegrationsOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::optional; }
  void write(const void* v, rl::Serializer& s) const override {
    std::optional<IntegrationsConfig> copy = *static_cast<const std::optional<IntegrationsConfig>*>(v);
    if (copy && copy->search) {
      SearchProvidersConfig& p = copy->search->providers;
      for (auto* entry : {&p.brave, &p.tavily, &p.exa, &p.kagi, &p.parallel, &p.you})
        if (*entry) (*entry)->key = "<redacted>";
    }
    if (copy && copy->decisions)
      for (auto& [name, backend] : copy->decisions->backends)
        if (backend.key) backend.key = "<redacted>";
    inner().write(&copy, s);
  }
  void read(void*, rl::JsonNode n, rl::ReadCtx&) const override {
    rl::fail("resolved integrations are written redacted and cannot be read back", n);
  }
  bool is_absent(const void* v) const override { return inner().is_absent(v); }
  const rl::TypeOps* element() const override { return inner().element(); }
  boost::json::value schema(rl::SchemaGen& g) const override { return inner().schema(g); }

 private:
  static const rl::TypeOps& inner() { return rl::ops_of<std::optional<IntegrationsConfig>>(); }
};

bool search_providers_empty(const void* v) { return static_cast<const SearchProvidersConfig*>(v)->is_empty(); }

}  // namespace

const rl::TypeOps& redacted_integrations_ops() {
  static const RedactedIntegrationsOps ops;
  return ops;
}

OW_RL_DEFINE(SearchStrategy,
  string_enum<SearchStrategy>("SearchStrategy",
    value(SearchStrategy::round_robin, "round_robin"), value(SearchStrategy::random, "random")))

using SK = SearchApiKeyProviderConfig;
OW_RL_DEFINE(SearchApiKeyProviderConfig,
  record<SK>("SearchApiKeyProviderConfig",
    doc("One hosted search provider."),
    field<&SK::enabled>("enabled", default_on_read, doc("Whether this provider may serve `web_search` calls.")),
    field<&SK::key>("key", doc("The provider's API key, as a rule an environment reference such as ${SEARCH_API_KEY}."))))

using SP = SearchProvidersConfig;
OW_RL_DEFINE(SearchProvidersConfig,
  record<SP>("SearchProvidersConfig",
    doc("Hosted search providers: Brave Search, Tavily, Exa, Kagi, Parallel and You.com."),
    field<&SP::brave>("brave"), field<&SP::tavily>("tavily"), field<&SP::exa>("exa"), field<&SP::kagi>("kagi"),
    field<&SP::parallel>("parallel"), field<&SP::you>("you")))

OW_RL_DEFINE(SearchIntegrationConfig,
  record<SearchIntegrationConfig>("SearchIntegrationConfig",
    doc("Web-search providers and how one is chosen per call."),
    field<&SearchIntegrationConfig::strategy>("strategy", skip_if_equal<SearchStrategy::round_robin>,
      doc("How one enabled provider is picked for each `web_search` call.")),
    [] {
      auto f = field<&SearchIntegrationConfig::providers>("providers");
      f.presence = rl::Presence::skip_if;
      f.skip = &search_providers_empty;
      return f;
    }()))

using DB = DecisionBackendConfig;
OW_RL_DEFINE(DecisionBackendConfig,
  std::make_unique<KeepsUnknownKeysOps>(record<DB>("DecisionBackendConfig",
    doc("One decision backend instance."),
    field<&DB::type>("type", doc("Backend family: `typesafe` or `systemone`.")),
    field<&DB::key>("key", doc("API key of this backend, as a rule an environment reference.")),
    field<&DB::model>("model", doc("Model the backend evaluates with.")),
    field<&DB::base_url>("base_url", doc("For `systemone` only: the host origin before `/v1`."))), &read_backend))

using DI = DecisionIntegrationConfig;
OW_RL_DEFINE(DecisionIntegrationConfig,
  std::make_unique<KeepsUnknownKeysOps>(record<DI>("DecisionIntegrationConfig",
    doc("Decision backends for the `decision_agent` tool. Selection is exclusive: `active` names the one backend that "
        "serves every call. Unknown keys are rejected with a diagnostic."),
    field<&DI::active>("active", doc("Name of the backend instance that serves every `decision_agent` call.")),
    field<&DI::backends>("backends", skip_if_empty, doc("The configured backend instances."))), &read_decisions))

OW_RL_DEFINE(IntegrationsConfig,
  record<IntegrationsConfig>("IntegrationsConfig",
    doc("Web search providers and decision backends."),
    field<&IntegrationsConfig::search>("search"),
    field<&IntegrationsConfig::decisions>("decisions", doc("Decision backends for the `decision_agent` tool."))))

}  // namespace ow::config
