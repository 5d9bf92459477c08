// Turns over HTTPS: the configured extra roots add to the system's (SSL_CERT_FILE included) and
// never replace them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "config/loader/effective/load.hpp"
#include "httpc/fake_server.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"
#include "providers/transport.hpp"
#include "rt/runtime.hpp"

namespace ow::providers {
namespace {

namespace fs = std::filesystem;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::TlsMaterial;
using namespace providers::testing;

// Sets SSL_CERT_FILE (or, with no path, unsets it) and gives the environment back its value,
// which the machine running the tests may set.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::optional<fs::path>& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    if (path) {
      ::setenv("SSL_CERT_FILE", path->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;
  ~ScopedCertFile() {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::vector<TurnStreamItem> one_turn(rt::Runtime& runtime, const DefaultProviderFactory& factory, const FakeServer& server) {
  auto provider = factory.construct(provider_entry(config::ApiType::OpenAiChatCompletions, server.url("")));
  EXPECT_TRUE(provider);
  auto items = runtime.block_on(run_turn(*provider, user_turn({"hi"})));
  EXPECT_TRUE(items);
  return items ? *items : std::vector<TurnStreamItem>{};
}

TEST(TrustRoots, ConfiguredRootsAddToTheSystems) {
  const TlsMaterial ca1 = TlsMaterial::generate();
  const TlsMaterial ca2 = TlsMaterial::generate();
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"secure\"}}]}\n\ndata: [DONE]\n\n";
  auto answer = [&](const Recorded&) { return sse_answer(body, Delivery::whole); };
  FakeServer a(answer, &ca1);
  FakeServer b(answer, &ca2);

  const base::TempDir temp;
  const fs::path& dir = temp.path();
  std::ofstream(dir / "ca1.pem") << ca1.ca_pem;
  std::ofstream(dir / "ca2.pem") << ca2.ca_pem;
  ScopedCertFile cert_file(dir / "ca1.pem");
  auto roots = transport::load_trust_store(dir / "ca2.pem");
  ASSERT_TRUE(roots) << roots.error().display();

  rt::Runtime runtime({.worker_threads = 2});
  const std::vector<TurnStreamItem> expected = {start_text(0), text_delta(0, "secure"), block_stop(0)};
  DefaultProviderFactory with_roots(shared_codex_refresh_manager(), shared_kimi_code_refresh_manager(),
                                    std::make_shared<const std::vector<std::string>>(std::move(*roots)));
  EXPECT_EQ(shown(one_turn(runtime, with_roots, a)), shown(expected));
  EXPECT_EQ(shown(one_turn(runtime, with_roots, b)), shown(expected));

  const auto untrusted = one_turn(runtime, DefaultProviderFactory(), b);
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_EQ(std::get<core::ProviderError::Transport>(untrusted[0].error().v).kind, core::TransportKind::tls_error)
      << shown(untrusted[0]);
}

rt::Task<std::expected<httpc::Response, httpc::TransportError>> send(httpc::Client client, httpc::Request request) {
  co_return co_await client.send(std::move(request));
}

// A client without configured roots keeps curl's default even with SSL_CERT_FILE set, so building
// one reads no bundle; the sign-in commands hand the file's roots over as extra roots, which are
// then trusted beside the system's.
TEST(TrustRoots, CertFileRootsCountOnlyWhenHandedOver) {
  const TlsMaterial ca = TlsMaterial::generate();
  FakeServer server([](const Recorded&) { return plain_answer(200, {}, "ok"); }, &ca);
  const base::TempDir temp;
  std::ofstream(temp.path() / "ca.pem") << ca.ca_pem;
  rt::Runtime runtime({.worker_threads = 1});
  const ScopedCertFile cert_file(temp.path() / "ca.pem");
  auto loaded = transport::load_trust_store(temp.path() / "ca.pem");
  ASSERT_TRUE(loaded) << loaded.error().display();
  struct Row {
    const char* name;
    transport::ExtraTrustRoots roots;
    bool trusted;
  };
  for (const Row& row : std::vector<Row>{
           {"no roots", transport::ExtraTrustRoots{}, false},
           {"empty roots", std::make_shared<const std::vector<std::string>>(), false},
           {"the file's roots", std::make_shared<const std::vector<std::string>>(*loaded), true}}) {
    httpc::ClientConfig config;
    transport::apply_trust_store(config, row.roots);
    EXPECT_EQ(config.trust_pem.has_value(), row.trusted) << row.name;

    auto client = transport::build_provider_auth_client(row.roots);
    ASSERT_TRUE(client) << row.name;
    httpc::Request request;
    request.url = server.url("/device");
    auto answer = runtime.block_on(send(*client, request));
    if (row.trusted) {
      ASSERT_TRUE(answer) << row.name << ": " << answer.error().display();
      EXPECT_EQ(answer->status, 200) << row.name;
    } else {
      ASSERT_FALSE(answer) << row.name;
      EXPECT_EQ(std::get<core::ProviderError::Transport>(transport::from_http_client_error(answer.error()).v).kind,
                core::TransportKind::tls_error)
          << row.name << ": " << answer.error().display();
    }
  }
}

TEST(TrustRoots, ProviderFromAConfigFileStreamsOverHttps) {
  const TlsMaterial corp = TlsMaterial::generate();
  const std::string body = read_capture("messages_text.sse");
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::byte_by_byte); }, &corp);

  const base::TempDir temp;
  const fs::path& root = temp.path();
  const fs::path config_dir = root / "home/.config/ostrawind";
  fs::create_directories(config_dir / "certs");
  fs::create_directories(root / "project/.ostrawind");
  std::ofstream(config_dir / "certs/corp.pem") << corp.ca_pem;
  std::ofstream(config_dir / "config.yaml") << "providers:\n"
                                               "  corp:\n"
                                               "    kind: {type: custom_anthropic_compatible}\n"
                                               "    url: " << server.url("") << "\n"
                                               "    auth: {type: static_key, key: sk-corp}\n"
                                               "models:\n"
                                               "  corp-model: {provider: corp, provider_name: m-1, class: full, context_window: 100000}\n"
                                               "daemon:\n"
                                               "  tls: {trust_store: " << (config_dir / "certs/corp.pem").string() << "}\n";
  config::MapEnvironment env;
  env.set("HOME", (root / "home").string());
  config::RealCommandTiming timing;
  auto loaded = config::load_effective_from_files(std::nullopt, root / "project/.ostrawind", {&env, &timing});
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->config.daemon && loaded->config.daemon->tls && loaded->config.daemon->tls->trust_store);
  const fs::path store = *loaded->config.daemon->tls->trust_store;
  auto roots = transport::load_trust_store(store);
  ASSERT_TRUE(roots) << roots.error().display();
  const config::ProviderConfig* entry = loaded->config.provider("corp");
  ASSERT_NE(entry, nullptr);

  DefaultProviderFactory factory(shared_codex_refresh_manager(), shared_kimi_code_refresh_manager(),
                                 std::make_shared<const std::vector<std::string>>(std::move(*roots)));
  auto provider = factory.construct(*entry);
  ASSERT_TRUE(provider) << provider.error().display();
  rt::Runtime runtime({.worker_threads = 2});
  auto items = runtime.block_on(run_turn(*provider, user_turn({"hi"})));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 7u) << shown(items->back());
  EXPECT_EQ(shown(items->at(2)), shown(text_delta(0, "Hello")));
  const auto requests = server.requests();
  const auto& seen = requests.at(0);
  EXPECT_TRUE(seen.header("x-api-key") == "sk-corp" || seen.header("authorization") == "Bearer sk-corp");

  // A store that cannot be read is a hard error, not an empty list.
  fs::remove(store);
  auto missing = transport::load_trust_store(store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "trust store \"" + store.string() + "\": could not read file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ow::providers
