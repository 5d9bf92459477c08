#include "fenrock/wire/services.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::fenrock::wire {
namespace {

namespace json = boost::json;

constexpr std::string_view kSession = "0k3a9z-amber";

std::string document(std::string_view principal, std::string_view extra = "",
                     std::string_view kind = "fenrock_services_bootstrap", std::string_view version = "1") {
  return std::string(R"({"version":)") + std::string(version) + R"(,"kind":")" + std::string(kind) +
         R"(","fenrock_base_url":"https://fenrock.local:7443","service_bearer_token":"fks_abc",)" +
         R"("principal":)" + std::string(principal) + std::string(extra) + "}";
}

const std::string kDaemonPrincipal = std::string(R"({"kind":"daemon_session","session_id":")") +
                                     std::string(kSession) +
                                     R"(","daemon_generation_id":"0011223344556677","project_id":"p1",)"
                                     R"("project_path":"/srv/p","configuration_name":"default",)"
                                     R"("launch_mode":"project_direct"})";

TEST(FenrockBootstrap, ReadsTheDocumentForms) {
  FenrockServicesBootstrap minimal;
  minimal.version = 1;
  minimal.kind = "fenrock_services_bootstrap";
  minimal.fenrock_base_url = "https://fenrock.local:7443";
  minimal.service_bearer_token = "fks_abc";
  DaemonSessionPrincipal daemon_session{*core::SessionId::parse(kSession), "0011223344556677", "p1", "/srv/p",
                                        "default", "project_direct", std::nullopt};
  minimal.principal.v = daemon_session;

  auto with_principal = [&](FenrockPrincipal p) {
    FenrockServicesBootstrap d = minimal;
    d.principal = std::move(p);
    return d;
  };
  const FenrockPrincipal unrestricted{FenrockPrincipal::Human{std::nullopt, "pam", "ana", std::nullopt}};
  const FenrockPrincipal restricted{FenrockPrincipal::Human{PrincipalId{"pr_1"}, "oauth", "ana", std::vector<ServiceScope>{}}};
  const FenrockPrincipal machine{FenrockPrincipal::MachineClient{"ci", {}}};
  FenrockServicesBootstrap with_services = minimal;
  with_services.fenrock_tls_fingerprint = "sha256:ab";
  with_services.services["search"].enabled = true;
  with_services.services["search"].capabilities["query"] =
      ServiceCapabilityDescriptor{true, {"lexical"}, {ServiceScope{"current_project"}, ServiceScope{"galaxy"}}};
  with_services.services["search"].capabilities["empty"] = ServiceCapabilityDescriptor{};

  const struct {
    const char* name;
    std::string json;
    FenrockServicesBootstrap expected;
  } rows[] = {
      {"minimal", document(kDaemonPrincipal), minimal},
      {"human, scopes null", document(R"({"kind":"human","auth_method":"pam","subject":"ana","scopes":null})"),
       with_principal(unrestricted)},
      {"human, scopes absent", document(R"({"kind":"human","auth_method":"pam","subject":"ana"})"),
       with_principal(unrestricted)},
      {"human, scopes empty",
       document(R"({"kind":"human","principal_id":"pr_1","auth_method":"oauth","subject":"ana","scopes":[]})"),
       with_principal(restricted)},
      {"machine client without scopes", document(R"({"kind":"machine_client","client_id":"ci"})"),
       with_principal(machine)},
      {"unknown members and scopes kept as text",
       document(kDaemonPrincipal,
                R"(,"fenrock_tls_fingerprint":"sha256:ab","later":{"x":1},"services":{"search":{"enabled":true,)"
                R"("retired":true,"capabilities":{"query":{"enabled":true,"modes":["lexical"],)"
                R"("scopes":["current_project","galaxy"]},"empty":{}}}})"),
       with_services},
  };
  for (const auto& row : rows) {
    auto read = rl::try_from_json<FenrockServicesBootstrap>(row.json);
    ASSERT_TRUE(read) << row.name << ": " << read.error().display();
    EXPECT_EQ(*read, row.expected) << row.name;
    EXPECT_TRUE(validate_bootstrap_document(*read)) << row.name;
  }
  EXPECT_EQ(rl::try_from_json<FenrockServicesBootstrap>(document(kDaemonPrincipal))->principal.kind(),
            "daemon_session");
  // Capabilities keep their keys in byte order whatever the document's order.
  EXPECT_EQ(with_services.services.at("search").capabilities.begin()->first, "empty");
}

TEST(FenrockBootstrap, RefusesMalformedDocuments) {
  const struct {
    const char* name;
    std::string json;
    std::string error;
  } rows[] = {
      {"unknown principal kind", document(R"({"kind":"robot"})"),
       "unknown variant `robot`, expected one of `human`, `daemon_session`, `machine_client`"},
      {"daemon session nested, not beside the tag",
       document(R"({"kind":"daemon_session","session":{"session_id":"0k3a9z-amber"}})"),
       "missing field `session_id`"},
      {"session id that is not one",
       document(R"({"kind":"daemon_session","session_id":"not a session","daemon_generation_id":"0",)"
                R"("project_id":"p","project_path":"/p","configuration_name":"c","launch_mode":"project_direct"})"),
       "session id"},
      {"missing token", R"({"version":1,"kind":"k","fenrock_base_url":"u","principal":{"kind":"machine_client",)"
                        R"("client_id":"c"}})",
       "missing field `service_bearer_token`"},
      {"version of the wrong type", document(kDaemonPrincipal, "", "fenrock_services_bootstrap", "\"1\""),
       "invalid type: string \"1\""},
  };
  for (const auto& row : rows) {
    auto read = rl::try_from_json<FenrockServicesBootstrap>(row.json);
    ASSERT_FALSE(read) << row.name;
    EXPECT_NE(read.error().display().find(row.error), std::string::npos) << row.name << ": " << read.error().display();
  }
}

TEST(FenrockBootstrap, ValidationChecksTheKindFirstThenTheVersion) {
  const struct {
    std::string kind;
    std::string version;
    std::string error;
  } rows[] = {
      {"Fenrock_Services_Bootstrap", "1",
       R"(unexpected bootstrap document kind: expected "fenrock_services_bootstrap", got "Fenrock_Services_Bootstrap")"},
      {R"(odd \"kind\"\\\n)", "2",
       R"(unexpected bootstrap document kind: expected "fenrock_services_bootstrap", got "odd \"kind\"\\\n")"},
      {"fenrock_services_bootstrap", "2", "unsupported bootstrap document version: expected 1, got 2"},
      {"fenrock_services_bootstrap", "0", "unsupported bootstrap document version: expected 1, got 0"},
  };
  for (const auto& row : rows) {
    auto read = rl::try_from_json<FenrockServicesBootstrap>(document(kDaemonPrincipal, "", row.kind, row.version));
    ASSERT_TRUE(read) << read.error().display();
    auto valid = validate_bootstrap_document(*read);
    ASSERT_FALSE(valid) << row.kind;
    EXPECT_EQ(valid.error().display(), row.error);
  }
}

json::value components(std::initializer_list<const rl::TypeOps*> roots) {
  std::vector<const rl::TypeOps*> list(roots);
  return rl::openapi_components(list).at("schemas");
}

TEST(FenrockServicesSchemas, ComponentsAndWhatTheyReferTo) {
  const struct {
    const rl::TypeOps* root;
    std::vector<std::string> registered;
  } rows[] = {
      {&rl::ops_of<FenrockPrincipal>(), {"DaemonSessionPrincipal", "FenrockPrincipal", "PrincipalId", "SessionId"}},
      {&rl::ops_of<ServicesCapabilitiesResponse>(),
       {"ServiceCapabilityDescriptor", "ServiceCatalog", "ServiceScope", "ServicesCapabilitiesResponse"}},
      {&rl::ops_of<ServicesReadinessResponse>(), {"ServicesReadiness", "ServicesReadinessResponse"}},
      {&rl::ops_of<ServicesIdentityResponse>(),
       {"DaemonSessionPrincipal", "FenrockPrincipal", "PrincipalId", "ServicesIdentityResponse", "SessionId"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> names;
    const json::value schemas = components({row.root});
    for (const auto& kv : schemas.as_object()) names.emplace_back(kv.key());
    EXPECT_EQ(names, row.registered) << row.root->schema_name();
  }
}

TEST(FenrockServicesSchemas, CatalogWritesItsEntryOutInPlace) {
  const json::value schemas = components({&rl::ops_of<ServicesCapabilitiesResponse>()});
  EXPECT_EQ(schemas.at("ServicesCapabilitiesResponse").at("properties").at("services"),
            json::parse(R"({"$ref":"#/components/schemas/ServiceCatalog","description":"The service capability )"
                        R"(catalog, of the same catalog type as the bootstrap\ndocument, keeping its three-level )"
                        R"(nesting."})"));
  EXPECT_FALSE(schemas.at("ServicesCapabilitiesResponse").as_object().contains("required"));
  const json::object& catalog = schemas.at("ServiceCatalog").as_object();
  EXPECT_EQ(catalog.at("type"), "object");
  EXPECT_EQ(catalog.at("propertyNames"), json::parse(R"({"type":"string"})"));
  const json::object& entry = catalog.at("additionalProperties").as_object();
  EXPECT_FALSE(entry.contains("$ref"));
  EXPECT_TRUE(entry.at("description").as_string().starts_with("A single service entry in the service catalog."));
  EXPECT_EQ(entry.at("properties").at("capabilities").at("additionalProperties"),
            json::parse(R"({"$ref":"#/components/schemas/ServiceCapabilityDescriptor"})"));
  EXPECT_EQ(entry.at("properties").at("capabilities").at("propertyNames"), json::parse(R"({"type":"string"})"));
  EXPECT_FALSE(entry.contains("required"));
  EXPECT_EQ(schemas.at("ServiceCapabilityDescriptor").at("properties").at("scopes").at("items"),
            json::parse(R"({"$ref":"#/components/schemas/ServiceScope"})"));
}

TEST(FenrockServicesSchemas, PrincipalIsAOneOfOfItsThreeKinds) {
  const json::value schemas = components({&rl::ops_of<FenrockPrincipal>()});
  const json::object& principal = schemas.at("FenrockPrincipal").as_object();
  EXPECT_EQ(principal.at("description"), "The typed principal resolved by the Fenrock auth middleware.");
  const json::array& kinds = principal.at("oneOf").as_array();
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].at("required"), json::parse(R"(["auth_method","subject","kind"])"));
  EXPECT_EQ(kinds[0].at("properties").at("kind"), json::parse(R"({"type":"string","enum":["human"]})"));
  EXPECT_EQ(kinds[0].at("properties").at("scopes").at("type"), json::parse(R"(["array","null"])"));
  EXPECT_EQ(kinds[0].at("properties").at("scopes").at("items"), json::parse(R"({"type":"string"})"));
  EXPECT_EQ(kinds[0].at("properties").at("principal_id").at("oneOf").at(0), json::parse(R"({"type":"null"})"));
  EXPECT_EQ(kinds[0].at("properties").at("principal_id").at("oneOf").at(1).at("$ref"),
            "#/components/schemas/PrincipalId");
  const json::object& daemon_session = kinds[1].as_object();
  EXPECT_EQ(daemon_session.at("description"), "A daemon launched and supervised by this Fenrock.");
  const json::array& items = daemon_session.at("allOf").as_array();
  EXPECT_EQ(items[0].at("$ref"), "#/components/schemas/DaemonSessionPrincipal");
  EXPECT_EQ(items[0].at("description"), items[1].at("description"));
  EXPECT_EQ(items[1].at("required"), json::parse(R"(["kind"])"));
  EXPECT_EQ(items[1].at("properties").at("kind"), json::parse(R"({"type":"string","enum":["daemon_session"]})"));
  EXPECT_EQ(kinds[2].at("required"), json::parse(R"(["client_id","kind"])"));
  EXPECT_EQ(kinds[2].at("properties").at("scopes").at("type"), "array");

  const json::object& daemon = schemas.at("DaemonSessionPrincipal").as_object();
  EXPECT_EQ(daemon.at("required"), json::parse(R"(["session_id","daemon_generation_id","project_id","project_path",)"
                                               R"("configuration_name","launch_mode"])"));
  EXPECT_EQ(daemon.at("properties").at("worktree_path").at("type"), json::parse(R"(["string","null"])"));
}

}  // namespace
}  // namespace ow::fenrock::wire
