// The redaction backstop on a 1 MiB tool result, with the lines of 10 secret files (an SSH key's
// size each) to withhold: the cost every tool result pays before it is recorded or sent.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "daemon/protections/secret_redaction.hpp"

namespace {

using namespace ow::daemon::protections;

std::string random_line(std::mt19937& rng, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  for (std::size_t i = 0; i < size; ++i) line += kAlphabet[rng() % 64];
  return line;
}

void BM_RedactOneMiBWithTenSecretFiles(benchmark::State& st) {
  std::mt19937 rng(42);
  SecretTexts texts;
  std::vector<std::string> lines;
  for (int f = 0; f < 10; ++f) {
    std::string file = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (int l = 0; l < 40; ++l) {
      lines.push_back(random_line(rng, 70));
      file += lines.back() + "\n";
    }
    file += "-----END OPENSSH PRIVATE KEY-----\n";
    texts.file_contents.push_back(std::move(file));
  }
  texts.values = {"ACME_API_TOKEN", "tok-0123456789abcdef"};
  const SecretRedactor redactor(texts);
  // Source-like text: words, paths and numbers, with a secret line every 64 KiB.
  std::string output;
  std::size_t next_secret = 0;
  while (output.size() < (1u << 20)) {
    output += "src/module_" + std::to_string(rng() % 1000) + ".cpp:" + std::to_string(rng() % 5000) +
              ":  const auto value = compute(" + random_line(rng, 20) + ", 42);\n";
    if (output.size() / (64u << 10) > next_secret) output += lines[next_secret++ % lines.size()] + "\n";
  }
  for (auto _ : st) {
    std::string text = output;
    benchmark::DoNotOptimize(redactor.redact(text));
    benchmark::DoNotOptimize(text.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * output.size()));
}
BENCHMARK(BM_RedactOneMiBWithTenSecretFiles)->Unit(benchmark::kMillisecond);

}  // namespace
