#include "extensions/plugin_package.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "base/test_temp_dir.hpp"
#include "extensions/test_packages.hpp"

namespace ow::extensions {
namespace {

using testing::TarEntry;
using testing::end_blocks;
using testing::gzip;
using testing::package;
using testing::tar;
using testing::tar_entry;

const TarEntry kManifest{"manifest.json", R"({"name":"demo","version":"1.0.0","description":"d"})"};
const TarEntry kBundle{"bundle.wasm", std::string("\0asm\x01\0\0\0", 8)};

std::string rejection(std::string_view bytes) {
  auto parsed = parse_plugin_package_v1(bytes);
  if (parsed) return "accepted";
  return parsed.error().display();
}

TarEntry named(std::string name, char flag = '0') { return TarEntry{std::move(name), "x", flag}; }

struct Row {
  const char* what;
  std::string bytes;
  std::string message;
};

TEST(PluginPackageReader, RefusesHostileArchivesWithTheirExactText) {
  const std::string good = tar_entry(kManifest) + tar_entry(kBundle);
  std::string one_zero_then_data = good + std::string(512, '\0') + std::string(512, 'z');
  std::string padding_with_byte = good + end_blocks() + std::string(700, '\0');
  padding_with_byte[good.size() + 1024 + 699] = 1;
  TarEntry gnu = kManifest;
  gnu.gnu_magic = true;
  gnu.prefix = "ignored";
  TarEntry prefixed = kManifest;
  prefixed.prefix = "pre";
  TarEntry blank_checksum = kManifest;
  blank_checksum.checksum_text = std::string(8, ' ');
  TarEntry size_with_eight = kManifest;
  size_with_eight.size_text = "00000000008";
  TarEntry base256 = kManifest;
  base256.size_text = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12);
  TarEntry oversized_bundle = kBundle;
  oversized_bundle.declared_size = kBundleCap + 1;
  oversized_bundle.data = "";
  TarEntry truncated_manifest = kManifest;
  truncated_manifest.declared_size = 4096;
  TarEntry no_padding = kManifest;
  const std::string tail_cut = tar_entry(kBundle) + tar_header(no_padding) + no_padding.data;

  const std::vector<Row> rows = {
      {"empty gzip member", gzip(""), "truncated data for entry \"<end-of-archive>\""},
      {"no end blocks", gzip(good), "truncated data for entry \"<end-of-archive>\""},
      {"one end block", gzip(good + std::string(512, '\0')), "truncated data for entry \"<end-of-archive>\""},
      {"one zero block then data", gzip(one_zero_then_data), "512 trailing garbage bytes after the archive end"},
      {"non-zero byte in the end padding", gzip(padding_with_byte), "700 trailing garbage bytes after the archive end"},
      {"two members", gzip(good + end_blocks()) + gzip(good + end_blocks()), "gzip stream contains concatenated members"},
      {"leftover compressed bytes", gzip(good + end_blocks()) + "abc", "3 trailing garbage bytes after the archive end"},
      {"one leftover 0x1f byte", gzip(good + end_blocks()) + "\x1f", "1 trailing garbage bytes after the archive end"},
      {"./manifest.json", package({named("./manifest.json")}),
       "entry path \"./manifest.json\" aliases an allowed package entry"},
      {"Manifest.json", package({named("Manifest.json")}), "entry path \"Manifest.json\" aliases an allowed package entry"},
      {"MANIFEST.JSON", package({named("MANIFEST.JSON")}), "entry path \"MANIFEST.JSON\" aliases an allowed package entry"},
      {"a/../bundle.wasm", package({named("a/../bundle.wasm")}),
       "entry path \"a/../bundle.wasm\" aliases an allowed package entry"},
      {"backslashes", package({named("a\\..\\bundle.wasm")}),
       "entry path \"a\\\\..\\\\bundle.wasm\" aliases an allowed package entry"},
      {"trailing slash", package({named("sigstore.bundle.json/")}),
       "entry path \"sigstore.bundle.json/\" aliases an allowed package entry"},
      {"README.md", package({named("README.md")}), "entry \"README.md\" is not an allowed package entry"},
      {"../manifest.json", package({named("../manifest.json")}),
       "entry \"../manifest.json\" is not an allowed package entry"},
      {"prefix joins the name", package({prefixed}), "entry \"pre/manifest.json\" is not an allowed package entry"},
      {"not UTF-8", package({named("manifest\xff.json")}),
       "entry \"manifest\xEF\xBF\xBD.json\" is not an allowed package entry"},
      {"control character quoted", package({named("a\x01\tb")}),
       "entry \"a\\u{1}\\tb\" is not an allowed package entry"},
      {"directory", package({named("skills/", '5')}), "entry \"skills/\" has unsupported tar type flag 0x35"},
      {"symbolic link", package({named("manifest.json", '2')}),
       "entry \"manifest.json\" has unsupported tar type flag 0x32"},
      {"pax header", package({named("PaxHeaders/manifest.json", 'x'), kManifest, kBundle}),
       "tar extension record rejected (pax local extended header)"},
      {"pax global header", package({named("g", 'g')}), "tar extension record rejected (pax global extended header)"},
      {"GNU long name", package({named("././@LongLink", 'L')}), "tar extension record rejected (GNU long name)"},
      {"GNU long link", package({named("././@LongLink", 'K')}), "tar extension record rejected (GNU long link)"},
      {"blank checksum", package({blank_checksum}), "tar header checksum mismatch for entry \"manifest.json\""},
      {"size with an 8", package({size_with_eight}), "tar size field overflow for entry \"manifest.json\""},
      {"base-256 size", package({base256}), "tar size field overflow for entry \"manifest.json\""},
      {"GNU magic ignores the prefix", package({gnu, kBundle}), "accepted"},
      {"oversized second bundle", package({kManifest, kBundle, oversized_bundle}),
       "entry bundle.wasm appears more than once"},
      {"oversized bundle", package({kManifest, oversized_bundle}), "package limit exceeded: bundle.wasm exceeds 64 MiB"},
      {"truncated data", gzip(tar_entry(kBundle) + tar_header(truncated_manifest) + "x"),
       "truncated data for entry \"manifest.json\""},
      {"missing padding", gzip(tail_cut), "truncated data for entry \"manifest.json\""},
      {"no manifest", package({kBundle}), "required entry manifest.json is missing"},
      {"no bundle", package({kManifest}), "required entry bundle.wasm is missing"},
      {"empty archive", gzip(end_blocks()), "required entry manifest.json is missing"},
      {"one byte", "\x1f", "invalid gzip stream: stream shorter than the gzip magic header"},
      {"bad magic", "PK\x03\x04", "invalid gzip stream: bad gzip magic bytes"},
      {"magic only", "\x1f\x8b", "invalid gzip stream: unsupported gzip compression method"},
      {"stored method", "\x1f\x8b\x07", "invalid gzip stream: unsupported gzip compression method"},
      {"truncated member", package({kManifest, kBundle}).substr(0, 20),
       "invalid gzip stream: corrupt or truncated gzip member"},
  };
  for (const Row& row : rows) EXPECT_EQ(rejection(row.bytes), row.message) << row.what;

  std::string bad_crc = package({kManifest, kBundle});
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  EXPECT_EQ(rejection(bad_crc), "invalid gzip stream: corrupt or truncated gzip member");
}

TEST(PluginPackageReader, LongDisplayPathsAreCutAtACharacterBoundary) {
  // 256 raw bytes; the invalid last byte becomes a three-byte U+FFFD that crosses byte 256.
  TarEntry e{std::string(99, 'n') + "\xff", "x"};
  e.prefix = std::string(155, 'p');
  const std::string shown = std::string(155, 'p') + "/" + std::string(99, 'n') + "\xE2\x80\xA6";
  EXPECT_EQ(rejection(package({e})), "entry \"" + shown + "\" is not an allowed package entry");
}

TEST(PluginPackageReader, ManifestCapHoldsAtTheByte) {
  TarEntry manifest{"manifest.json", std::string(kManifestCap, ' ')};
  EXPECT_EQ(rejection(package({manifest, kBundle})), "accepted");
  manifest.data.push_back(' ');
  EXPECT_EQ(rejection(package({manifest, kBundle})), "package limit exceeded: manifest.json exceeds 64 KiB");
}

TEST(PluginPackageReader, DecompressedCapHoldsAtTheByte) {
  // The three entries at their caps, their headers and the end blocks, then zeros up to the cap.
  std::string archive = tar_entry({"manifest.json", std::string(kManifestCap, 'm')});
  archive += tar_entry({"bundle.wasm", std::string(kBundleCap, 'b')});
  archive += tar_entry({"sigstore.bundle.json", std::string(kSigstoreBundleCap, 's')});
  archive += end_blocks();
  ASSERT_LE(archive.size(), kUncompressedArchiveCap);
  archive.resize(kUncompressedArchiveCap, '\0');
  auto parsed = parse_plugin_package_v1(gzip(archive, 1));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->bundle_wasm().size(), kBundleCap);
  ASSERT_TRUE(parsed->sigstore_bundle_json());
  EXPECT_EQ(parsed->sigstore_bundle_json()->size(), kSigstoreBundleCap);
  archive.push_back('\0');
  EXPECT_EQ(rejection(gzip(archive, 1)), "package limit exceeded: uncompressed archive bytes exceed the aggregate package cap");
}

TEST(PluginPackageReader, CompressedCapComesFirst) {
  std::string big(kCompressedPackageCap + 1, 'x');
  EXPECT_EQ(rejection(big), "package limit exceeded: compressed package bytes exceed 64 MiB");
}

TEST(PluginPackageDigest, FramesManifestAndModuleAndLeavesTheBundleOut) {
  const std::string empty_frame = std::string("ostrawind-plugin-v1\0", 20) + std::string(16, '\0');
  EXPECT_EQ(framed_plugin_input_v1("", "").value(), empty_frame);
  EXPECT_EQ(framed_plugin_digest_v1("", "").value().bytes(), base::sha256(empty_frame));
  EXPECT_EQ(framed_plugin_input_v1("ab", "c").value(),
            std::string("ostrawind-plugin-v1\0\0\0\0\0\0\0\0\x02" "ab\0\0\0\0\0\0\0\x01" "c", 39));

  auto unsigned_package = parse_plugin_package_v1(package({kManifest, kBundle}));
  auto signed_package = parse_plugin_package_v1(package({{"sigstore.bundle.json", "{}"}, kBundle, kManifest}));
  ASSERT_TRUE(unsigned_package && signed_package);
  EXPECT_FALSE(unsigned_package->sigstore_bundle_json());
  EXPECT_EQ(signed_package->sigstore_bundle_json(), std::optional<std::string_view>("{}"));
  EXPECT_EQ(unsigned_package->digest(), signed_package->digest());
  EXPECT_EQ(unsigned_package->digest(), framed_plugin_digest_v1(kManifest.data, kBundle.data).value());
  EXPECT_EQ(unsigned_package->manifest_json(), kManifest.data);
}

TEST(PluginPackageReader, ReadsWhatPythonsTarfileAndGzipWrite) {
  base::TempDir dir;
  const auto write = [&](const char* name, std::string_view data) {
    std::ofstream(dir.path() / name, std::ios::binary) << data;
    return (dir.path() / name).string();
  };
  const std::string manifest = write("m.json", kManifest.data);
  const std::string bundle = write("b.wasm", std::string(3000, 'w'));
  const std::string out = (dir.path() / "demo.ow-plugin").string();
  const std::string cmd = "python3 " OW_PLUGIN_FIXTURE_SCRIPTS "/make_package.py " + out + " " + manifest + " " + bundle;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto parsed = parse_plugin_package_v1(bytes.str());
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->bundle_wasm(), std::string(3000, 'w'));
  EXPECT_EQ(parsed->digest(), framed_plugin_digest_v1(kManifest.data, std::string(3000, 'w')).value());
}

}  // namespace
}  // namespace ow::extensions
