// The update feed's verification cost: one channel index and one manifest each read through
// fetch_and_verify_* from memory (duplicate scan, canonical form, record checks and three
// minisign signatures: the primary and one per required key of two). Keys are made by
// `minisign -G -W` when the benchmark starts. Its own binary, so a tree of a few modules builds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/test_temp_dir.hpp"
#include "updater/feed.hpp"
#include "updater/feed_fixture.hpp"

namespace {

namespace up = ow::updater;

constexpr std::string_view kBase = "https://updates.example.test";

struct Feed {
  ow::base::TempDir dir;
  up::testing::MinisignKey a{dir / "a"};
  up::testing::MinisignKey b{dir / "b"};
  up::testing::FeedFiles files;
  up::TrustProfile profile;
  std::vector<std::string> required;

  Feed() {
    profile.base_url = std::string(kBase);
    for (const auto* k : {&a, &b}) profile.keyring.push_back({k->id(), up::decode_public_key(k->public_text()).value()});
    required = {a.id(), b.id()};
    files.put_signed("/channels.json", up::testing::index_json(9, required, "1.2.0", "1.1.0"), a, {&a, &b});
    files.put_signed("/1.2.0/manifest.json",
                     up::testing::manifest_json("1.2.0", up::testing::targets_json(kBase, "1.2.0", std::string(64, 'c'), 4096)),
                     a, {&a, &b});
  }
  up::FetchFn fetch() const {
    return [this](const std::string& url) -> std::expected<up::FetchedDocument, up::FetchError> {
      return up::FetchedDocument{files.files.at(url.substr(kBase.size())), url};
    };
  }
};

Feed& feed() {
  static Feed f;
  return f;
}

void BM_VerifyIndex(benchmark::State& state) {
  Feed& f = feed();
  const auto fetch = f.fetch();
  for (auto _ : state) {
    auto index = up::fetch_and_verify_index(f.profile, 0, fetch);
    if (!index) state.SkipWithError(index.error().display().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_VerifyIndex)->Unit(benchmark::kMicrosecond);

void BM_VerifyManifest(benchmark::State& state) {
  Feed& f = feed();
  const auto fetch = f.fetch();
  for (auto _ : state) {
    auto manifest = up::fetch_and_verify_manifest(f.profile, "1.2.0", f.required, fetch);
    if (!manifest) state.SkipWithError(manifest.error().display().c_str());
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_VerifyManifest)->Unit(benchmark::kMicrosecond);

}  // namespace
