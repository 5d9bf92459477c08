// The plugin package reader on a package at the module cap (inflate, ustar walk, digest), as
// every daemon start reads each discovered package, the declaration scan of a module that
// carries 1024 resource files, with the resource index built from them, and the writer packing
// a module at the cap with 1024 small resource files read from disk (`plugin-dev pack`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_temp_dir.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_vfs.hpp"
#include "extensions/test_packages.hpp"

namespace {

namespace ext = ow::extensions;

std::string leb128(std::uint64_t n) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out;
}

std::string custom_section(std::string_view name, std::string_view payload) {
  const std::string body = leb128(name.size()) + std::string(name) + std::string(payload);
  return std::string(1, '\0') + leb128(body.size()) + body;
}

// Bytes that compress about as well as compiled code does (roughly 2:1 with gzip -6).
std::string code_like(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>("\x20\x00\x41\x6a\x21\x01\x0b\x10\x28\x36\x02\x03\x7f\x45\x0d\x22"[x & 15] +
                               ((x >> 8) & 3));
  }
  return out;
}

// A module of exactly the 64 MiB cap (the reader does not parse the module itself).
std::string module_at_cap() {
  const std::string header("\0asm\x01\0\0\0", 8);
  return header + code_like(ext::kBundleCap - header.size());
}

void BM_ReadPackageWith64MiBModule(benchmark::State& state) {
  const std::string module = module_at_cap();
  const std::string bytes = ext::testing::package(
      {{"manifest.json", R"({"name":"big","version":"1.0.0","description":"a module at the cap"})"},
       {"bundle.wasm", module}});
  for (auto _ : state) {
    auto parsed = ext::parse_plugin_package_v1(bytes);
    if (!parsed) state.SkipWithError(parsed.error().display().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["compressed_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(module.size()));
}
BENCHMARK(BM_ReadPackageWith64MiBModule)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanAndIndex1024ResourceSections(benchmark::State& state) {
  std::string module("\0asm\x01\0\0\0", 8);
  const std::string file = code_like(4096);
  for (int i = 0; i < 1024; ++i)
    module += custom_section("ostrawind.vfs.file.v1:skills/s" + std::to_string(i) + "/SKILL.md", file);
  for (auto _ : state) {
    auto declarations = ext::scan_plugin_declarations_v1(module);
    if (!declarations) state.SkipWithError(declarations.error().display().c_str());
    auto index = ext::PluginVfsIndexV1::build(declarations->vfs_records());
    if (!index) state.SkipWithError(index.error().display().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_ScanAndIndex1024ResourceSections)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `plugin-dev pack` does after reading the module: the resource walk over 1024 files of
// 512 bytes and the writer (sections, archive, deflate, read-back). The module is sized so that
// the finished module lands exactly on the 64 MiB entry cap, the largest package the reader
// accepts: a 64 MiB module plus its declarations would be refused by the read-back.
void BM_Pack64MiBModuleWith1024ResourceFiles(benchmark::State& state) {
  ow::base::TempDir dir;
  for (int i = 0; i < 1024; ++i) {
    const std::filesystem::path file = dir / ("resources/skills/s" + std::to_string(i) + "/SKILL.md");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << code_like(512);
  }
  auto declarations = ext::PluginDeclarations::parse(
      R"({"name":"big","version":"1.0.0","description":"a module at the cap","capabilities":["read_files"],)"
      R"("tools":[{"name":"echo","description":"Echo","input_schema":{"type":"object"}}]})");
  auto files = ext::collect_vfs_files(dir / "resources");
  if (!declarations || !files) {
    state.SkipWithError("fixture");
    return;
  }
  const std::string header("\0asm\x01\0\0\0", 8);
  auto small = ext::pack_plugin(header, *declarations, *files);
  if (!small) {
    state.SkipWithError(small.error().display().c_str());
    return;
  }
  const std::size_t added = ext::parse_plugin_package_v1(*small)->bundle_wasm().size() - header.size();
  // One custom section of code-like bytes fills the module (the scanner walks its sections).
  const std::size_t target = ext::kBundleCap - added - header.size();
  std::size_t payload = target;
  while (custom_section("bench.filler", std::string()).size() + leb128(payload).size() - 1 + payload > target) --payload;
  const std::string module = header + custom_section("bench.filler", code_like(payload));
  std::size_t package_size = 0;
  for (auto _ : state) {
    auto walked = ext::collect_vfs_files(dir / "resources");
    auto packed = ext::pack_plugin(module, *declarations, *walked);
    if (!packed) {
      state.SkipWithError(packed.error().display().c_str());
      break;
    }
    package_size = packed->size();
    benchmark::DoNotOptimize(packed);
  }
  state.counters["module_MiB"] = static_cast<double>(module.size()) / (1 << 20);
  state.counters["package_MiB"] = static_cast<double>(package_size) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(module.size()));
}
BENCHMARK(BM_Pack64MiBModuleWith1024ResourceFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
