#include "extensions/plugin_packing.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "extensions/plugin_vfs.hpp"

namespace ow::extensions {
namespace {

namespace fs = std::filesystem;

const std::string kModule("\0asm\x01\0\0\0\x01\x04\x01\x60\x00\x00", 14);

std::string leb(std::uint64_t n) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out;
}

std::string custom(std::string_view name, std::string_view payload) {
  const std::string body = leb(name.size()) + std::string(name) + std::string(payload);
  return std::string(1, '\0') + leb(body.size()) + body;
}

std::string gunzip(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("inflate");
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

PluginDeclarations declarations(std::string_view text) {
  auto parsed = PluginDeclarations::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().display());
  return std::move(*parsed);
}

constexpr std::string_view kMinimal = R"({"name":"demo","version":"0.1.0","description":"A demo"})";

std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PluginDeclarationsParse, RefusalsInTheirOrder) {
  const std::string chars512 = repeated("\xc3\xa9", 512);
  const struct {
    std::string document;
    std::string error;  // empty: accepted
  } rows[] = {
      {std::string(kMinimal), ""},
      {R"({"name":"demo","version":"1.0.0","description":")" + chars512 + R"("})", ""},
      {R"({"name":"demo","version":"1.0.0","description":")" + chars512 + R"(x"})",
       "plugin declaration field \"description\" exceeds its size limit"},
      {R"({"name":"Demo","version":"1.0.0","description":"d"})",
       "plugin declaration field \"name\" is invalid: "},
      {R"({"name":"demo","version":"v1.0.0","description":"d"})",
       "plugin declaration field \"version\" is invalid: "},
      // The empty-string rule comes before the repeat and the unknown name.
      {R"({"name":"demo","version":"1.0.0","description":"d","capabilities":["network","network","bogus",""]})",
       "plugin declaration field \"capabilities\" has an unsupported value"},
      {R"({"name":"demo","version":"1.0.0","description":"d","capabilities":["network","network"]})",
       "plugin declaration field \"capabilities\" is duplicated"},
      {R"({"name":"demo","version":"1.0.0","description":"d","capabilities":["bogus"]})",
       "plugin declaration field \"capabilities\" has an unsupported value"},
      {R"({"name":"demo","version":"1.0.0","description":"d","tools":[{"name":"echo","description":"e"}]})",
       "plugin declaration field \"tools.input_schema\" is invalid: plugin schema root must be a JSON object"},
      {R"({"name":"demo","version":"1.0.0","description":"d","tools":[{"name":"a b","description":"e","input_schema":{}}]})",
       "plugin declaration field \"tools.name\" is invalid: "},
      {R"({"name":"demo","version":"1.0.0","description":"d","tools":[{"name":"e","description":"e","input_schema":{}},)"
       R"({"name":"e","description":"e","input_schema":{}}]})",
       "plugin declaration field \"tools.name\" is duplicated"},
      {R"({"name":"demo","version":"1.0.0","description":"d","tools":[{"name":"e","description":")" +
           std::string(1025, 'x') + R"(","input_schema":{}}]})",
       "plugin declaration field \"tools.description\" exceeds its size limit"},
      {R"({"name":"demo","version":"1.0.0","description":"d","config_schema":[]})",
       "plugin declaration field \"config_schema\" is invalid: plugin schema root must be a JSON object"},
      {R"({"name":"demo","version":"1.0.0","description":"d","config_schema":null,"lifecycle":null})", ""},
      {R"({"name":"demo","version":"1.0.0","description":"d","lifecycle":{}})",
       "plugin declarations are not valid JSON: missing field `persist_across_clear`"},
      {R"({"name":"demo","version":"1.0.0","description":"d","tools":[{"name":"e","description":"e",)"
       R"("input_schema":{},"extra":1}]})",
       "plugin declarations are not valid JSON: unknown field `extra`"},
      {R"({"name":"demo","version":"1.0.0","description":"d","author":"me"})",
       "plugin declarations are not valid JSON: unknown field `author`"},
      {R"({"name":"demo","version":"1.0.0"})", "plugin declarations are not valid JSON: missing field `description`"},
      {R"(["demo","1.0.0","d"])", "plugin declarations are not valid JSON: "},
      {"{", "plugin declarations are not valid JSON: "},
  };
  for (const auto& row : rows) {
    auto parsed = PluginDeclarations::parse(row.document);
    if (row.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << row.document << "\n" << (parsed ? "" : parsed.error().display());
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << row.document;
    EXPECT_TRUE(parsed.error().display().starts_with(row.error)) << row.document << "\n" << parsed.error().display();
  }
}

TEST(PluginDeclarationsParse, KeepsValuesInDocumentOrder) {
  const PluginDeclarations d = declarations(
      R"({"name":"demo","version":"1.2.3-rc.1+b5","description":"d","capabilities":["shell","read_files"],)"
      R"("tools":[{"name":"z","description":"zz","input_schema":{"type":"object"}},)"
      R"({"name":"a","description":"aa","input_schema":{"type":"object"}}],)"
      R"("config_schema":{"type":"object","properties":{"b":{},"a":{}}},"lifecycle":{"persist_across_clear":false}})");
  EXPECT_EQ(d.version.text, "1.2.3-rc.1+b5");
  EXPECT_EQ(d.capabilities, (std::vector{PluginCapabilityV1::shell, PluginCapabilityV1::read_files}));
  ASSERT_EQ(d.tools.size(), 2u);
  EXPECT_EQ(d.tools[0].name.as_str(), "z");
  EXPECT_EQ(d.persist_across_clear, false);
  ASSERT_TRUE(d.config_schema.has_value());
}

TEST(CollectVfsFiles, WalksDepthFirstInByteOrder) {
  base::TempDir tmp;
  const fs::path root = tmp / "resources";
  spit(root / "templates/b.md", "b");
  spit(root / "skills/review/SKILL.md", "review");
  spit(root / "skills/Zeta/SKILL.md", "zeta");
  spit(root / "skills/review/notes/x.md", "x");
  spit(root / "skills/review/A.md", "a");
  // A link back to the project root, and one to a file: both passed over.
  fs::create_directory_symlink(tmp.path(), root / "skills/loop");
  fs::create_symlink(root / "templates/b.md", root / "templates/c.md");
  auto files = collect_vfs_files(root);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  std::vector<std::string> paths;
  for (const VfsFile& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"skills/Zeta/SKILL.md", "skills/review/A.md", "skills/review/SKILL.md",
                                             "skills/review/notes/x.md", "templates/b.md"}));
  EXPECT_EQ(files->at(2).bytes, "review");
}

TEST(CollectVfsFiles, MissingDirectoryAndMisplacedFiles) {
  base::TempDir tmp;
  auto none = collect_vfs_files(tmp / "resources");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const struct {
    const char* file;
    std::string error;
  } rows[] = {
      {"README.md",
       "invalid VFS file path \"README.md\": path must start with skills, facets, subagents, or templates and contain "
       "a resource"},
      {"prompts/x.md", "invalid VFS file path \"prompts/x.md\": path must start with skills"},
      {"skills/bad\\name.md", "invalid VFS file path \"skills/bad\\\\name.md\": "},
  };
  for (const auto& row : rows) {
    base::TempDir project;
    spit(project / "resources" / row.file, "x");
    auto files = collect_vfs_files(project / "resources");
    ASSERT_FALSE(files.has_value()) << row.file;
    EXPECT_TRUE(files.error().display().starts_with(row.error)) << files.error().display();
  }
}

TEST(PackPlugin, RefusesResourceSetsAndModules) {
  const PluginDeclarations minimal = declarations(kMinimal);
  std::vector<VfsFile> too_many(1025, VfsFile{"not a path/../x", "x"});
  const std::string tools_module = kModule + custom("ostrawind.tools.v1", "[]");
  const struct {
    const char* name;
    std::string module;
    std::vector<VfsFile> files;
    std::string error;
  } rows[] = {
      {"1025 files, before any path", kModule, too_many, "VFS files exceed 1024 files"},
      {"two files of one path", kModule, {{"skills/a/SKILL.md", "1"}, {"skills/a/SKILL.md", "2"}},
       "plugin declaration field \"vfs path\" is duplicated"},
      {"a file directly under resources", kModule, {{"SKILL.md", "1"}},
       "invalid VFS file path \"SKILL.md\": path must start with skills, facets, subagents, or templates and contain a "
       "resource"},
      {"a file over 4 MiB", kModule, {{"skills/a/big.md", std::string(4'194'305, 'x')}},
       "VFS file \"skills/a/big.md\" exceeds 4194304 bytes"},
      {"over 32 MiB together", kModule,
       [] {
         std::vector<VfsFile> v;
         for (int i = 0; i < 9; ++i) v.push_back({"skills/a/" + std::to_string(i), std::string(4'000'000, 'x')});
         return v;
       }(),
       "VFS payloads exceed 33554432 bytes"},
      {"7 bytes", std::string("\0asm\x01\0\0", 7), {},
       "bundle wasm is not a valid wasm module: missing wasm magic/version header"},
      {"wrong magic", std::string("\0wasm\x01\0\0\0", 9), {},
       "bundle wasm is not a valid wasm module: missing wasm magic/version header"},
      {"already declares tools", tools_module, {},
       "generated declarations failed the production scanner: custom section ostrawind.tools.v1 appears more than "
       "once"},
      {"a version the scanner refuses", std::string("\0asm\x02\0\0\0", 8), {},
       "generated declarations failed the production scanner: bundle.wasm is not a well-formed wasm module"},
  };
  for (const auto& row : rows) {
    auto packed = pack_plugin(row.module, minimal, row.files);
    ASSERT_FALSE(packed.has_value()) << row.name;
    EXPECT_EQ(packed.error().display(), row.error) << row.name;
  }
}

TEST(PackPlugin, MinimalDeclarationsAddOnlyEmptyCapabilitiesAndTools) {
  auto packed = pack_plugin(kModule, declarations(kMinimal), {});
  ASSERT_TRUE(packed.has_value()) << packed.error().display();
  auto package = parse_plugin_package_v1(*packed);
  ASSERT_TRUE(package.has_value()) << package.error().display();
  EXPECT_EQ(package->bundle_wasm(),
            kModule + custom("ostrawind.capabilities.v1", "[]") + custom("ostrawind.tools.v1", "[]"));
  EXPECT_EQ(package->manifest_json(), R"({"name":"demo","version":"0.1.0","description":"A demo"})");
  EXPECT_FALSE(package->sigstore_bundle_json().has_value());
}

// The tar entry headers: every field the writer sets, everything else zero.
void expect_header(std::string_view header, std::string_view name, std::size_t size) {
  std::string expected(512, '\0');
  expected.replace(0, name.size(), name);
  expected.replace(100, 8, std::string_view("0000644\0", 8));
  char octal[13];
  std::snprintf(octal, sizeof octal, "%011zo", size);
  expected.replace(124, 12, std::string_view(octal, 12));
  expected[156] = '0';
  expected.replace(257, 8, std::string_view("ustar\0" "00", 8));
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(header[i]);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  expected.replace(148, 8, std::string(checksum, 6) + std::string("\0 ", 2));
  EXPECT_EQ(header, expected) << name;
}

TEST(PackPlugin, TheSameInputsGiveTheSameBytesThatReadBack) {
  const PluginDeclarations d = declarations(
      R"({"name":"demo","version":"0.1.0-rc.1","description":"Démo \"quoted\"","capabilities":["read_files","emit_message"],)"
      R"("tools":[{"name":"echo","description":"Echo","input_schema":{"type":"object","properties":{"text":{"type":"string"}}}}],)"
      R"("config_schema":{"type":"object","properties":{"greeting":{"type":"string"}}},)"
      R"("lifecycle":{"persist_across_clear":true}})");
  const std::vector<VfsFile> files{{"templates/note.md", "A note.\n"}, {"skills/greet/SKILL.md", "Say hello.\n"}};
  auto first = pack_plugin(kModule, d, files);
  auto second = pack_plugin(kModule, d, files);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  auto package = parse_plugin_package_v1(*first);
  ASSERT_TRUE(package.has_value()) << package.error().display();
  const std::string manifest = R"({"name":"demo","version":"0.1.0-rc.1","description":"Démo \"quoted\""})";
  EXPECT_EQ(package->manifest_json(), manifest);
  const std::string bundle =
      kModule + custom("ostrawind.capabilities.v1", R"(["read_files","emit_message"])") +
      custom("ostrawind.tools.v1",
             R"([{"name":"echo","description":"Echo","input_schema":{"type":"object","properties":{"text":{"type":"string"}}}}])") +
      custom("ostrawind.config_schema.v1", R"({"type":"object","properties":{"greeting":{"type":"string"}}})") +
      custom("ostrawind.lifecycle.v1", R"({"persist_across_clear":true})") +
      custom("ostrawind.vfs.file.v1:skills/greet/SKILL.md", "Say hello.\n") +
      custom("ostrawind.vfs.file.v1:templates/note.md", "A note.\n");
  EXPECT_EQ(package->bundle_wasm(), bundle);
  auto scanned = scan_plugin_declarations_v1(package->bundle_wasm());
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->tools().size(), 1u);
  EXPECT_TRUE(scanned->persist_across_clear);
  auto vfs = PluginVfsIndexV1::build(scanned->vfs_records());
  ASSERT_TRUE(vfs.has_value());
  EXPECT_EQ(vfs->get("skills/greet/SKILL.md"), "Say hello.\n");

  const std::string archive = gunzip(*first);
  const std::size_t bundle_at = 512 + (manifest.size() + 511) / 512 * 512;
  expect_header(std::string_view(archive).substr(0, 512), "manifest.json", manifest.size());
  expect_header(std::string_view(archive).substr(bundle_at, 512), "bundle.wasm", bundle.size());
  const std::size_t end = bundle_at + 512 + (bundle.size() + 511) / 512 * 512;
  ASSERT_EQ(archive.size(), end + 1024);
  EXPECT_EQ(archive.substr(end), std::string(1024, '\0'));
}

// A bundle of the shape the verifier needs; embedding never checks its signatures, so the byte
// fields hold placeholders. `material`, `content` and `checkpoint` bend one part.
std::string bundle_text(std::string_view material = R"("certificate": {"rawBytes": "MIIB"})",
                        std::string_view content = R"("messageSignature": {"messageDigest": {"algorithm": "SHA2_256",
                          "digest": "AAAA"}, "signature": "MEUC"})",
                        std::string_view checkpoint = "rekor.example - 1\\n1\\nAAAA\\n\\n\u2014 rekor.example AQIDBAUG\\n") {
  return std::string(R"({"mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json", "verificationMaterial": {)") +
         std::string(material) +
         R"(, "tlogEntries": [{"logIndex": "0", "logId": {"keyId": "AAAA"}, "kindVersion": {"kind": "hashedrekord",
            "version": "0.0.1"}, "integratedTime": "1", "inclusionProof": {"logIndex": "0", "rootHash": "AAAA",
            "treeSize": "1", "hashes": [], "checkpoint": {"envelope": ")" +
         std::string(checkpoint) + R"("}}, "canonicalizedBody": "e30="}]}, )" + std::string(content) + "}";
}

TEST(EmbedSignature, RefusesBundlesWithoutTheShapeTheVerifierNeeds) {
  auto unsigned_package = parse_plugin_package_v1(*pack_plugin(kModule, declarations(kMinimal), {}));
  ASSERT_TRUE(unsigned_package.has_value());
  const struct {
    std::string bundle;
    std::string_view reason;
  } rows[] = {
      {"\xff", "bundle is not UTF-8"},
      {"{\"mediaType\": 1}", "bundle JSON is malformed"},
      {R"({"mediaType": "application/vnd.dev.sigstore.bundle+json;version=0.9"})", "unsupported bundle version"},
      {R"({"mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json"})",
       "bundle must carry a valid Rekor inclusion proof and checkpoint"},
      {bundle_text(R"("publicKey": {"hint": "k"})"), "expected certificate-bearing messageSignature content"},
      {bundle_text(R"("certificate": {"rawBytes": "MIIB"})",
                   R"("dsseEnvelope": {"payload": "e30=", "payloadType": "t", "signatures": [{"sig": "MEUC"}]})"),
       "expected certificate-bearing messageSignature content"},
      {bundle_text(R"("certificate": {"rawBytes": "MIIB"})",
                   R"("messageSignature": {"messageDigest": {"algorithm": "SHA2_256", "digest": "AAAA"},
                      "signature": "MEUC"})",
                   " \\n\\t "),
       "bundle must carry a Rekor inclusion proof and signed checkpoint"},
  };
  for (const auto& row : rows) {
    auto embedded = embed_signature(*unsigned_package, row.bundle);
    ASSERT_FALSE(embedded.has_value()) << row.bundle;
    EXPECT_EQ(embedded.error().display(), "invalid signature bundle: " + std::string(row.reason)) << row.bundle;
  }
}

TEST(EmbedSignature, ReplacesTheSigstoreEntryAndKeepsTheDigest) {
  auto unsigned_package = parse_plugin_package_v1(*pack_plugin(kModule, declarations(kMinimal), {}));
  ASSERT_TRUE(unsigned_package.has_value());
  const std::string first = bundle_text();
  auto signed_once = embed_signature(*unsigned_package, first);
  ASSERT_TRUE(signed_once.has_value()) << signed_once.error().display();
  auto once = parse_plugin_package_v1(*signed_once);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->sigstore_bundle_json(), std::optional<std::string_view>(first));
  EXPECT_EQ(once->digest(), unsigned_package->digest());

  const std::string second = bundle_text(R"("certificate": {"rawBytes": "MIIC"})");
  auto signed_twice = embed_signature(*once, second);
  ASSERT_TRUE(signed_twice.has_value()) << signed_twice.error().display();
  auto twice = parse_plugin_package_v1(*signed_twice);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->sigstore_bundle_json(), std::optional<std::string_view>(second));
  EXPECT_EQ(twice->manifest_json(), unsigned_package->manifest_json());
  EXPECT_EQ(twice->bundle_wasm(), unsigned_package->bundle_wasm());
  EXPECT_EQ(twice->digest(), unsigned_package->digest());
  // Written as the writer writes: manifest, module, then the bundle, and two zero blocks.
  const std::string archive = gunzip(*signed_twice);
  const std::size_t bundle_entry =
      512 + (twice->manifest_json().size() + 511) / 512 * 512 + 512 + (twice->bundle_wasm().size() + 511) / 512 * 512;
  expect_header(std::string_view(archive).substr(bundle_entry, 512), "sigstore.bundle.json", second.size());
  EXPECT_EQ(archive.size(), bundle_entry + 512 + (second.size() + 511) / 512 * 512 + 1024);
}

}  // namespace
}  // namespace ow::extensions
