// The self-updater's costs: one channel index and one manifest each read through
// fetch_and_verify_* from memory (duplicate scan, canonical form, record checks and three
// minisign signatures: the primary and one per required key of two; keys made by
// `minisign -G -W` when the benchmark starts); a 200 MB archive over loopback TLS, hashed as
// download_archive reads it; and the sanity check's version search over 256 MiB. Its own binary,
// so a tree of a few modules builds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_temp_dir.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"
#include "updater/download.hpp"
#include "updater/sanity.hpp"
#include "updater/feed.hpp"
#include "updater/extract.hpp"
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

// The release archive over loopback TLS (200 MB), read into memory under the transport cap and
// then hashed in 8 KiB pieces by download_archive, as the update command does: bytes per second.

namespace {

namespace hts = ow::httpc::testing;

ow::rt::Task<std::expected<std::string, std::string>> read_body(const ow::httpc::Client* client, std::string url) {
  ow::httpc::Request request;
  request.url = std::move(url);
  auto send = client->send(std::move(request));
  auto response = co_await std::move(send);
  if (!response) co_return std::unexpected(response.error().message);
  auto all = response->body.read_all(std::size_t{1} << 30);
  auto body = co_await std::move(all);
  if (!body) co_return std::unexpected(body.error().message);
  co_return std::move(*body);
}

void BM_DownloadArchive(benchmark::State& state) {
  static const hts::TlsMaterial tls = hts::TlsMaterial::generate();
  static const std::string archive(200'000'000, 'z');
  static const std::string response =
      hts::head(200, "OK", {"Content-Length: " + std::to_string(archive.size())}) + archive;
  hts::FakeServer server([](const hts::Recorded&) { return hts::Script{{{response}}}; }, &tls);
  ow::httpc::ClientConfig config;
  config.trust_pem = tls.ca_pem;
  const ow::httpc::Client client(config);
  ow::rt::Runtime runtime(ow::rt::RuntimeOptions{.flavor = ow::rt::RuntimeFlavor::current_thread, .thread_name = "bench"});
  up::UpdateCandidate candidate;
  candidate.url = server.url("/1.2.0/linux-amd64/ostrawind.zip");
  candidate.size = archive.size();
  const auto sum = ow::base::sha256(archive);
  candidate.sha256 = ow::base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
  const up::TrustProfile profile{server.url(""), {}};
  const up::ArchiveFetchFn fetch = [&](const std::string& url) -> std::expected<up::ArchiveDownload, up::FetchError> {
    auto body = runtime.block_on(read_body(&client, url));
    if (!body) return std::unexpected(up::FetchError::network(body.error()));
    const std::uint64_t length = body->size();
    return up::ArchiveDownload{length, url, up::memory_reader(std::move(*body))};
  };
  for (auto _ : state) {
    auto got = up::download_archive(profile, candidate, fetch);
    if (!got) state.SkipWithError(got.error().display().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}
BENCHMARK(BM_DownloadArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sanity check's version search over a 256 MiB executable whose version text is at its end.
void BM_VersionSearch(benchmark::State& state) {
  static ow::base::TempDir dir;
  const auto path = dir / "ostrawind";
  {
    std::string image = std::string("\x7F" "ELF\x02\x01", 6) + std::string(12, '\0') + std::string("\x3E\x00", 2);
    image.resize(up::kMaxExecutableSize - 6, '\0');
    image += "0.10.3";
    up::testing::write_all_to(path, image);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  for (auto _ : state) {
    auto ok = up::sanity_check(path, "0.10.3", "linux-amd64", std::nullopt);
    if (!ok) state.SkipWithError(ok.error().display().c_str());
  }
}
BENCHMARK(BM_VersionSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
