// Turns over HTTPS: the configured extra roots add to the system's (SSL_CERT_FILE included) and
// never replace them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

class ScopedCertFile {
 public:
  explicit ScopedCertFile(const fs::path& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~ScopedCertFile() { ::unsetenv("SSL_CERT_FILE"); }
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

  const fs::path dir = fs::temp_directory_path() / ("ow-roots-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ca1.pem") << ca1.ca_pem;
  std::ofstream(dir / "ca2.pem") << ca2.ca_pem;
  ScopedCertFile cert_file(dir / "ca1.pem");
  auto roots = transport::load_trust_store(dir / "ca2.pem");
  ASSERT_TRUE(roots) << roots.error().display();

  rt::Runtime runtime({.worker_threads = 2});
  const std::vector<TurnStreamItem> expected = {start_text(0), text_delta(0, "secure"), block_stop(0)};
  DefaultProviderFactory with_roots(std::make_shared<CodexAccountStore>(), std::make_shared<KimiCodeAccountStore>(),
                                    std::make_shared<const std::vector<std::string>>(std::move(*roots)));
  EXPECT_EQ(shown(one_turn(runtime, with_roots, a)), shown(expected));
  EXPECT_EQ(shown(one_turn(runtime, with_roots, b)), shown(expected));

  const auto untrusted = one_turn(runtime, DefaultProviderFactory(), b);
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_EQ(std::get<core::ProviderError::Transport>(untrusted[0].error().v).kind, core::TransportKind::tls_error)
      << shown(untrusted[0]);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ow::providers
