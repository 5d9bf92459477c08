// Field tables of the principal, service catalog and bootstrap records. Property order in the
// OpenAPI components is the generator's (sorted); the descriptions are the components' texts.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/named_ops.hpp"
#include "fenrock/wire/services.hpp"

namespace ow::fenrock::wire {

namespace json = boost::json;

namespace {

json::value described_string(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}

// A map keyed by text: an object whose property names are strings.
json::value string_keyed_map_schema(rl::SchemaGen& g, const rl::TypeOps& map) {
  json::value s = map.schema(g);
  s.as_object()["propertyNames"] = json::object{{"type", "string"}};
  return s;
}

// The catalog reads and writes as its map but has a component of its own, inside which the
// unnamed entry schema is written out in place.
class ServiceCatalogOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return map().shape(); }
  void write(const void* v, rl::Serializer& s) const override { map().write(v, s); }
  void write_json(const void* v, rl::JsonWriter& w) const override { map().write_json(v, w); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { map().read(v, n, c); }
  bool is_empty(const void* v) const override { return map().is_empty(v); }
  const rl::TypeOps* element() const override { return map().element(); }
  std::string_view schema_name() const override { return kServiceCatalogSchemaName; }
  json::value schema(rl::SchemaGen& g) const override { return string_keyed_map_schema(g, map()); }

 private:
  static const rl::TypeOps& map() { return rl::ops_of<ServiceCatalog>(); }
};

const rl::TypeOps& capability_map_ops() {
  static const core::PatchedOps& ops =
      *new core::PatchedOps(rl::ops_of<std::map<std::string, ServiceCapabilityDescriptor>>(), &string_keyed_map_schema);
  return ops;
}

constexpr std::string_view kFlattenedDaemonSession =
    "The members of `DaemonSessionPrincipal` stand at the same level as the `kind` tag.";

const rl::TypeOps& principal_union() {
  using namespace rl::dsl;
  using H = FenrockPrincipal::Human;
  using M = FenrockPrincipal::MachineClient;
  static const rl::TypeOps* const ops =
      tagged_union<&FenrockPrincipal::v>(
          "FenrockPrincipal", tag("kind"), doc("The typed principal resolved by the Fenrock auth middleware."),
          alt<0>("human", "Human",
                 doc("An authenticated human Fenrock client (password, PAM or OAuth).\n\n"
                     "`scopes` carries delegated authority: absent means unrestricted (direct human\n"
                     "authentication: password, PAM, personal access token, web session); a list\n"
                     "restricts the caller to those scopes (OAuth device-flow tokens, whose scopes the\n"
                     "operator approves on the device approval page and every scope-gated route enforces)."),
                 field<&H::principal_id>("principal_id",
                                         doc("Opaque system-generated principal identifier; empty for documents\n"
                                             "written before it existed or while the principal is not linked to a\n"
                                             "registry record.")),
                 field<&H::auth_method>("auth_method",
                                        doc("Authentication method: `\"password\"`, `\"pam\"` or `\"oauth\"`.")),
                 field<&H::subject>("subject", doc("Username or subject.")),
                 field<&H::scopes>("scopes", openapi_schema(R"({"type":["array","null"],"items":{"type":"string"}})"),
                                   doc("Delegated scopes. Absent means unrestricted; a list restricts the caller\n"
                                       "to those scopes (an empty list grants none)."))),
          alt<1>("daemon_session", "DaemonSession", newtype_of<DaemonSessionPrincipal>, doc(kFlattenedDaemonSession)),
          alt<2>("machine_client", "MachineClient",
                 doc("A machine client authenticated through the OAuth client-credentials grant.\n\n"
                     "It receives only the scopes registered for it: unlike a human client it cannot\n"
                     "use the broad `project` or `machine` scopes unless they were registered for it.\n"
                     "Wire shape: `{\"kind\": \"machine_client\", \"client_id\": \"...\", \"scopes\": [...]}`."),
                 field<&M::client_id>("client_id", doc("The OAuth client identifier.")),
                 field<&M::scopes>("scopes", default_on_read, openapi_schema(R"({"type":"array","items":{"type":"string"}})"),
                                   doc("Scopes granted to this client at registration time."))))
          .release();
  return *ops;
}

// The daemon-session alternative is an all-of of the flattened record and the tag object: the
// variant's text goes on the all-of, the flattening note on both of its items.
json::value principal_schema(rl::SchemaGen& g, const rl::TypeOps& generated) {
  json::value s = generated.schema(g);
  if (!g.openapi()) return s;
  json::object& daemon_session = s.at("oneOf").as_array().at(1).as_object();
  json::array& items = daemon_session.at("allOf").as_array();
  items.at(0).as_object()["description"] = kFlattenedDaemonSession;
  daemon_session["description"] = "A daemon launched and supervised by this Fenrock.";
  return s;
}

}  // namespace

const rl::TypeOps& service_catalog_ops() {
  static const ServiceCatalogOps& ops = *new ServiceCatalogOps();
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<ServiceScope>) {
  static const auto& ops = *new core::NamedOps<ServiceScope, &ServiceScope::value>(
      "ServiceScope", [](rl::SchemaGen&, const rl::TypeOps&) {
        return described_string(
            "A scope of the cross-service scope vocabulary. Known scopes: `current_session`,\n"
            "`current_project`, `project` and `machine`; unknown future scopes pass through\n"
            "without a version bump.");
      });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<PrincipalId>) {
  static const auto& ops = *new core::NamedOps<PrincipalId, &PrincipalId::value>(
      "PrincipalId", [](rl::SchemaGen&, const rl::TypeOps&) {
        return described_string(
            "Opaque principal identifier generated by Fenrock. Kept as text so that its\n"
            "internal format can change without a wire version bump; accepted without checks\n"
            "when read (validation happens where Fenrock creates it).");
      });
  return ops;
}

OW_RL_DEFINE(ServiceCapabilityDescriptor,
             record<ServiceCapabilityDescriptor>(
                 "ServiceCapabilityDescriptor",
                 doc("Descriptor for a single service capability within the bootstrap document."),
                 field<&ServiceCapabilityDescriptor::enabled>("enabled", default_on_read,
                                                              doc("Whether this capability is enabled by the operator.")),
                 field<&ServiceCapabilityDescriptor::modes>(
                     "modes", default_on_read, doc("Modes supported by this capability, e.g. `[\"lexical\", \"semantic\"]`.")),
                 field<&ServiceCapabilityDescriptor::scopes>(
                     "scopes", default_on_read,
                     doc("Scopes valid for this capability (implicit scopes advertised to daemon)."))))

// No component name: the entry exists in the API description only inside the catalog.
OW_RL_DEFINE(ServiceEntry,
             record<ServiceEntry>(
                 "", error_name("ServiceEntry"),
                 doc("A single service entry in the service catalog.\n\n"
                     "Each service has an `enabled` flag and a map of capability names to\n"
                     "capability descriptors. This preserves the PRD's three-level nesting:\n"
                     "`services -> {enabled, capabilities: {capability -> descriptor}}`."),
                 field<&ServiceEntry::enabled>("enabled", default_on_read,
                                               doc("Whether this service is enabled by the operator.")),
                 field<&ServiceEntry::capabilities>("capabilities", default_on_read, with(&capability_map_ops),
                                                    doc("Map of capability names to capability descriptors."))))

OW_RL_DEFINE(DaemonSessionPrincipal,
             record<DaemonSessionPrincipal>(
                 "DaemonSessionPrincipal", doc("Principal fields for a daemon session caller."),
                 field<&DaemonSessionPrincipal::session_id>(
                     "session_id",
                     doc("The persistent Fenrock session identity: a validated session identifier, not free text.")),
                 field<&DaemonSessionPrincipal::daemon_generation_id>(
                     "daemon_generation_id", doc("One daemon process generation. 16 hex chars (8 random bytes).")),
                 field<&DaemonSessionPrincipal::project_id>(
                     "project_id", doc("The Fenrock project identifier. The exact format is defined by the\n"
                                       "Fenrock project registry; do not assume a specific wire format in\n"
                                       "type-level validation.")),
                 field<&DaemonSessionPrincipal::project_path>("project_path",
                                                              doc("The canonical registered project path.")),
                 field<&DaemonSessionPrincipal::configuration_name>(
                     "configuration_name", doc("The Fenrock configuration name bound to this project.")),
                 field<&DaemonSessionPrincipal::launch_mode>(
                     "launch_mode", doc("Launch mode: `\"worktree_backed\"` or `\"project_direct\"`.")),
                 field<&DaemonSessionPrincipal::worktree_path>(
                     "worktree_path", doc("Worktree path in `worktree_backed` mode; empty for `project_direct`."))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<FenrockPrincipal>) {
  static const core::PatchedOps& ops = *new core::PatchedOps(principal_union(), &principal_schema);
  return ops;
}

OW_RL_DEFINE(ServicesReadiness,
             string_enum<ServicesReadiness>("ServicesReadiness",
                                            doc("Readiness state of the Fenrock services subsystem."),
                                            value(ServicesReadiness::reconciling, "reconciling"),
                                            value(ServicesReadiness::ready, "ready")))

OW_RL_DEFINE(ServicesIdentityResponse,
             record<ServicesIdentityResponse>(
                 "ServicesIdentityResponse", doc("Response body for `GET /services/identity`."),
                 field<&ServicesIdentityResponse::principal>("principal",
                                                             doc("The typed principal resolved by the auth middleware."))))

OW_RL_DEFINE(ServicesReadinessResponse,
             record<ServicesReadinessResponse>(
                 "ServicesReadinessResponse", doc("Response body for `GET /services/readiness`."),
                 field<&ServicesReadinessResponse::state>("state", doc("The current services readiness state."))))

OW_RL_DEFINE(ServicesCapabilitiesResponse,
             record<ServicesCapabilitiesResponse>(
                 "ServicesCapabilitiesResponse", doc("Response body for `GET /services/capabilities`."),
                 field<&ServicesCapabilitiesResponse::services>(
                     "services", default_on_read, with(&service_catalog_ops),
                     doc("The service capability catalog, of the same catalog type as the bootstrap\n"
                         "document, keeping its three-level nesting."))))

OW_RL_DEFINE(FenrockServicesBootstrap,
             record<FenrockServicesBootstrap>(
                 "FenrockServicesBootstrap", field<&FenrockServicesBootstrap::version>("version"),
                 field<&FenrockServicesBootstrap::kind>("kind"),
                 field<&FenrockServicesBootstrap::fenrock_base_url>("fenrock_base_url"),
                 field<&FenrockServicesBootstrap::fenrock_tls_fingerprint>("fenrock_tls_fingerprint"),
                 field<&FenrockServicesBootstrap::service_bearer_token>("service_bearer_token"),
                 field<&FenrockServicesBootstrap::principal>("principal"),
                 field<&FenrockServicesBootstrap::services>("services", default_on_read, with(&service_catalog_ops))))

}  // namespace ow::fenrock::wire
