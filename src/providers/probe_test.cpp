#include "providers/probe.hpp"

#include <gtest/gtest.h>

#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::probe {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;

Script answer(int status, std::string body) {
  std::string bytes = httpc::testing::head(status, status == 200 ? "OK" : "Error",
                                           {"Content-Type: application/json",
                                            "Content-Length: " + std::to_string(body.size())}) +
                      body;
  return Script{{{std::move(bytes)}}};
}

config::AuthoredProviderInstance custom(config::AuthoredProviderKind kind, std::optional<std::string> url) {
  config::AuthoredProviderInstance p;
  p.kind = std::move(kind);
  p.url = std::move(url);
  p.auth = config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::NoAuth{}};
  return p;
}

config::AuthoredProviderInstance chat(std::optional<std::string> url) {
  return custom({config::AuthoredProviderKind::CustomOpenAiCompatible{}}, std::move(url));
}

config::AuthoredProviderInstance anthropic(std::string url, config::ProviderProtocol protocol) {
  auto p = custom({config::AuthoredProviderKind::CustomAnthropicCompatible{}}, std::move(url));
  p.protocol = protocol;
  return p;
}

std::string probe(const config::AuthoredProviderInstance& instance) {
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  auto result = runtime.block_on(probe_list_models("p", instance, false));
  if (!result) return result.error().display();
  std::string joined;
  for (const std::string& id : *result) joined += (joined.empty() ? "" : ",") + id;
  return "ok: " + joined;
}

// The substitution's text for the unset key at its position in the probe's list of texts.
std::string unset_key(std::string_view position) {
  return "env var $OW_PROBE_TEST_UNSET_KEY referenced in <ostrawind-config::substitute_gated> at " +
         std::string(position) + " is not set (in a configuration file `$$` writes a literal `$`)";
}

// Every row points at a server that lists two models, so a row that should fail before the
// request shows it by the count of requests the server saw.
TEST(ModelProbe, RefusesOrListsInTheOrderOfItsSteps) {
  FakeServer server([](const Recorded& r) {
    if (r.target.ends_with("/models")) return answer(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
    return answer(404, "{}");
  });
  const std::string base = server.url("");
  auto codex = chat(base + "/responses");
  codex.protocol = config::ProviderProtocol::CodexResponses;
  auto kimi_device = chat(base);
  kimi_device.auth = config::AuthoredProviderAuthConfig{
      config::AuthoredProviderAuthConfig::KimiCodeDevice{*core::KimiCodeAuthProfile::from_str("kimi-code")}};
  auto unresolved = chat(base + "/v1");
  unresolved.auth = config::AuthoredProviderAuthConfig{
      config::AuthoredProviderAuthConfig::StaticKey{"${OW_PROBE_TEST_UNSET_KEY}", std::nullopt}};
  auto catalog_without_url = unresolved;
  catalog_without_url.kind = {config::AuthoredProviderKind::Catalog{"deepinfra"}};
  catalog_without_url.url.reset();
  auto codex_catalog = chat(std::nullopt);
  codex_catalog.kind = {config::AuthoredProviderKind::Catalog{"codex"}};

  struct Row {
    std::string name;
    config::AuthoredProviderInstance instance;
    std::string expected;
    std::size_t requests;
  };
  const std::vector<Row> rows = {
      {"codex protocol, even with a wrong address", codex, "this provider type does not support a list-models probe", 0},
      {"codex catalog kind", codex_catalog, "this provider type does not support a list-models probe", 0},
      {"kimi code device login", kimi_device, "this provider type does not support a list-models probe", 0},
      {"blank custom url", chat("   "), "custom providers require a url before probing", 0},
      {"absent custom url", chat(std::nullopt), "custom providers require a url before probing", 0},
      {"unresolved key sends nothing", unresolved, unset_key("/1"), 0},
      {"a catalog kind without url passes the url step", catalog_without_url, unset_key("/0"), 0},
      {"messages address ending in /v1/", anthropic(base + "/v1/", config::ProviderProtocol::Anthropic),
       "url \"" + base + "/v1/\" must not end in `/v1` or `/v1/`; Anthropic-compatible Messages adapters append "
                         "`/v1/messages` themselves",
       0},
      {"kimi code messages address ending in /v1",
       anthropic(base + "/v1", config::ProviderProtocol::KimiCodeMessages),
       "url \"" + base + "/v1\" must not end in `/v1` or `/v1/`; Anthropic-compatible Messages adapters append "
                        "`/v1/messages` themselves",
       0},
      {"chat completions listing", chat(base + "/v1"), "ok: a,b", 1},
  };
  std::size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = probe(row.instance);
    EXPECT_EQ(got, row.expected);
    seen += row.requests;
    EXPECT_EQ(server.requests().size(), seen);
  }
}

TEST(ModelProbe, OpenRouterMessagesKeepsItsVersionedAddress) {
  FakeServer server([](const Recorded&) { return answer(200, R"({"data":[{"id":"x/y"}]})"); });
  auto router = anthropic(server.url("/api/v1/"), config::ProviderProtocol::OpenRouterMessages);
  router.auth = config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{"sk-test", std::nullopt}};
  const std::string got = probe(router);
  EXPECT_EQ(got.find("must not end in"), std::string::npos) << got;
  EXPECT_EQ(server.requests().size(), 1u) << got;
}

TEST(ModelProbe, AFailedListingNamesTheRequest) {
  FakeServer server([](const Recorded&) { return answer(500, R"({"error":{"message":"boom"}})"); });
  const std::string got = probe(chat(server.url("/v1")));
  EXPECT_TRUE(got.starts_with("list-models request failed: ")) << got;
}

TEST(ModelProbe, CodexAddressesEndingInResponsesAreRefused) {
  config::ProviderConfig codex;
  codex.api_type = config::ApiType::CodexResponses;
  codex.url = "https://chatgpt.example/backend-api/codex/responses/";
  EXPECT_EQ(reject_versioned_base_url(codex).error(),
            "url \"https://chatgpt.example/backend-api/codex/responses/\" must not end in `/responses`; the Codex "
            "adapter appends that route");
  codex.url = "https://chatgpt.example/backend-api/codex";
  EXPECT_TRUE(reject_versioned_base_url(codex));
  config::ProviderConfig chat_completions;
  chat_completions.url = "https://example/v1";
  EXPECT_TRUE(reject_versioned_base_url(chat_completions));
}

}  // namespace
}  // namespace ow::providers::probe
