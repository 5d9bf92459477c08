// The signature check of one signed plugin package, as each daemon start runs it for every
// signed package it discovers: a 0.3 bundle with a transparency-log entry (signed entry
// timestamp, inclusion proof, checkpoint) and an RFC 3161 timestamp, from a Sigstore authority
// minted for the run (tests/plugin_fixtures/mint_sigstore.py), through verify_plugin_package_v1
// with a publisher pin. Also the load of the built-in trusted root, once per load pass.
#include <benchmark/benchmark.h>

#include <string>

#include "extensions/plugin_packing.hpp"
#include "extensions/plugin_verification.hpp"
#include "extensions/sigstore/test_authority.hpp"

namespace {

namespace ext = ow::extensions;
namespace st = ow::extensions::sigstore::testing;

void BM_VerifySignedPackage(benchmark::State& state) {
  st::MintedAuthority authority;
  if (!authority.ready()) {
    state.SkipWithError(("minting failed: " + authority.last_output()).c_str());
    return;
  }
  auto declarations = ext::PluginDeclarations::parse(R"({"name":"demo","version":"1.0.0","description":"Demo"})");
  const std::string module("\0asm\x01\0\0\0", 8);
  auto plain = ext::parse_plugin_package_v1(*ext::pack_plugin(module, *declarations, {}));
  const std::string input = authority.scratch("framed.bin");
  st::write_text(input, *ext::framed_plugin_input_v1(plain->manifest_json(), plain->bundle_wasm()));
  auto bundle = authority.bundle(input, input + ".json", "--case ok-0.3-tsa");
  auto root = ow::extensions::sigstore::parse_trusted_root(st::file_text(authority.root_path()));
  if (!bundle || !root) {
    state.SkipWithError("no bundle or root");
    return;
  }
  auto package = ext::parse_plugin_package_v1(*ext::embed_signature(*plain, *bundle));
  ow::config::PluginTrustConfig trust;
  trust.trusted_publishers.push_back(
      {*ow::core::PluginNameV1::make("demo"), "https://issuer.example.test", "signer@example.test"});
  const ow::core::PluginNameV1 name = *ow::core::PluginNameV1::make("demo");
  for (auto _ : state) {
    auto outcome = ext::verify_plugin_package_v1({*package, name, trust, *root, false, authority.now()});
    if (!outcome) {
      state.SkipWithError(outcome.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_VerifySignedPackage)->Unit(benchmark::kMillisecond);

void BM_LoadProductionTrustedRoot(benchmark::State& state) {
  for (auto _ : state) {
    auto root = ext::production_trusted_root();
    if (!root) {
      state.SkipWithError(root.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_LoadProductionTrustedRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
