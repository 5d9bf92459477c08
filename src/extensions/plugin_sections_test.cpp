#include "extensions/plugin_sections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"

namespace ow::extensions {
namespace {

std::string section_leb(std::uint64_t n) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out;
}

std::string section_custom(std::string_view name, std::string_view payload) {
  const std::string body = section_leb(name.size()) + std::string(name) + std::string(payload);
  return std::string(1, '\0') + section_leb(body.size()) + body;
}

const std::string kModuleHeader("\0asm\x01\0\0\0", 8);
const std::string kComponentHeader("\0asm\x0d\0\x01\0", 8);
// A type section with one function type () -> (), as a compiler writes it.
const std::string kTypeSection("\x01\x04\x01\x60\x00\x00", 6);

std::string module(std::initializer_list<std::string> sections) {
  std::string out = kModuleHeader + kTypeSection;
  for (const auto& s : sections) out += s;
  return out;
}

std::string scan_outcome(std::string_view bytes) {
  auto scanned = scan_plugin_declarations_v1(bytes);
  if (!scanned) return scanned.error().display();
  return "ok";
}

std::string tools_payload(std::string_view element) { return "[" + std::string(element) + "]"; }

TEST(PluginDeclarations, ModuleWithoutReservedSectionsDeclaresNothing) {
  auto d = scan_plugin_declarations_v1(module({section_custom("name", "x"), section_custom("producers", ""), section_custom("ostrawindx", "")}));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->capabilities().empty());
  EXPECT_TRUE(d->tools().empty());
  EXPECT_TRUE(d->vfs_records().empty());
  EXPECT_FALSE(d->config_schema());
  EXPECT_FALSE(d->persist_across_clear);
}

TEST(PluginDeclarations, ReadsEverySectionKind) {
  auto d = scan_plugin_declarations_v1(module({
      section_custom("ostrawind.capabilities.v1", R"(["shell","read_files"])"),
      section_custom("ostrawind.vfs.file.v1:skills/demo/SKILL.md", "# demo"),
      section_custom("ostrawind.tools.v1", R"([{"name":"echo","description":"Echo","input_schema":{"type":"object"}}])"),
      section_custom("ostrawind.config_schema.v1", R"({"type":"object","properties":{"level":{"type":"integer"}}})"),
      section_custom("ostrawind.lifecycle.v1", R"({"persist_across_clear":true})"),
      section_custom("ostrawind.vfs.file.v1:templates/a.md", ""),
  }));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->capabilities(), (std::vector{core::Capability::shell, core::Capability::read_files}));
  ASSERT_EQ(d->tools().size(), 1u);
  EXPECT_EQ(d->tools()[0].name.as_str(), "echo");
  EXPECT_EQ(d->tools()[0].description, "Echo");
  EXPECT_TRUE(d->config_schema());
  EXPECT_TRUE(d->persist_across_clear);
  ASSERT_EQ(d->vfs_records().size(), 2u);
  EXPECT_EQ(d->vfs_records()[0].path.as_str(), "skills/demo/SKILL.md");
  EXPECT_EQ(*d->vfs_records()[0].bytes, "# demo");
}

// The names are the serialized forms; a declared list maps in its own order (the scanner refuses
// a duplicate before any name is taken).
TEST(PluginDeclarations, CapabilityNames) {
  const std::vector<std::string_view> table = {"read_files",    "write_files",  "network",      "shell",
                                               "model_access",  "session_state", "emit_message", "serve_http"};
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(capability_name(static_cast<PluginCapabilityV1>(i)), table[i]) << i;
  auto d = scan_plugin_declarations_v1(
      module({section_custom("ostrawind.capabilities.v1", R"(["serve_http","read_files","network"])")}));
  ASSERT_TRUE(d) << d.error().display();
  std::vector<std::string> names;
  for (PluginCapabilityV1 c : d->capabilities()) names.emplace_back(capability_name(c));
  EXPECT_EQ(names, (std::vector<std::string>{"serve_http", "read_files", "network"}));
}

TEST(PluginDeclarations, RefusesTheFirstViolationWithItsText) {
  const std::string mib(kDeclarationSectionMaxBytes - 2, ' ');
  const std::string long_name = "ostrawind." + std::string(117, 'n') + "\xC3\xA9" + "tail";
  const struct {
    const char* what;
    std::string bytes;
    std::string outcome;
  } rows[] = {
      {"second tools section, empty", module({section_custom("ostrawind.tools.v1", "[]"), section_custom("ostrawind.tools.v1", "")}),
       "custom section ostrawind.tools.v1 appears more than once"},
      {"payload at the cap", module({section_custom("ostrawind.tools.v1", "[" + mib + "]")}), "ok"},
      {"payload over the cap", module({section_custom("ostrawind.tools.v1", "[" + mib + " ]")}),
       "declaration section ostrawind.tools.v1 payload exceeds 1048576 bytes (1048577 bytes)"},
      {"not JSON", module({section_custom("ostrawind.capabilities.v1", "[")}),
       "section ostrawind.capabilities.v1 payload is not valid JSON"},
      {"JSON then text", module({section_custom("ostrawind.lifecycle.v1", "{} x")}),
       "section ostrawind.lifecycle.v1 payload is not valid JSON"},
      {"empty capabilities", module({section_custom("ostrawind.capabilities.v1", "[]")}), "ok"},
      {"capabilities object", module({section_custom("ostrawind.capabilities.v1", "{}")}),
       "capabilities payload is invalid: payload must be a JSON array of capability strings"},
      {"capability twice", module({section_custom("ostrawind.capabilities.v1", R"(["read_files","read_files"])")}),
       "capabilities payload is invalid: duplicate capability"},
      {"capability in another case", module({section_custom("ostrawind.capabilities.v1", R"(["Read_files"])")}),
       "capabilities payload is invalid: unknown capability string"},
      {"capability number", module({section_custom("ostrawind.capabilities.v1", "[1]")}),
       "capabilities payload is invalid: payload must contain only strings"},
      {"tools object", module({section_custom("ostrawind.tools.v1", "{}")}),
       "tool declaration 0 is invalid: payload must be a JSON array of tool declarations"},
      {"tool not an object", module({section_custom("ostrawind.tools.v1", "[1]")}),
       "tool declaration 0 is invalid: declaration must be a JSON object"},
      {"tool with four members",
       module({section_custom("ostrawind.tools.v1",
                      tools_payload(R"({"name":"a","description":"","input_schema":{},"extra":1})"))}),
       "tool declaration 0 is invalid: declaration must contain exactly name, description, and input_schema"},
      {"tool without input_schema",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":"a","description":"","other":{}})"))}),
       "tool declaration 0 is invalid: input_schema is required"},
      {"tool name not a string",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":1,"description":"","input_schema":{}})"))}),
       "tool declaration 0 is invalid: name must be a string"},
      {"tool name with a space",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":"a b","description":"","input_schema":{}})"))}),
       "tool declaration 0 is invalid: name violates the plugin tool-name grammar"},
      {"tool description of 1024 bytes",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":"a","description":")" + std::string(1024, 'd') +
                                                          R"(","input_schema":{}})"))}),
       "ok"},
      {"tool description of 1025 bytes",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":"a","description":")" + std::string(1025, 'd') +
                                                          R"(","input_schema":{}})"))}),
       "tool declaration 0 is invalid: description exceeds the 1024-byte limit"},
      {"tool schema an array",
       module({section_custom("ostrawind.tools.v1", tools_payload(R"({"name":"a","description":"","input_schema":[]})"))}),
       "schema in ostrawind.tools.v1 is invalid: plugin schema root must be a JSON object"},
      {"two tools of one name",
       module({section_custom("ostrawind.tools.v1", R"([{"name":"a","description":"","input_schema":{}},
                                               {"name":"a","description":"","input_schema":{}}])")}),
       "tool declaration 1 is invalid: duplicate tool name"},
      {"config schema remote ref", module({section_custom("ostrawind.config_schema.v1", R"({"$ref":"other.json"})")}),
       "schema in ostrawind.config_schema.v1 is invalid: plugin schema must use only local fragment references, found "
       "remote reference \"other.json\""},
      {"empty lifecycle", module({section_custom("ostrawind.lifecycle.v1", "{}")}), "ok"},
      {"lifecycle string", module({section_custom("ostrawind.lifecycle.v1", R"({"persist_across_clear":"yes"})")}),
       "lifecycle payload is invalid: persist_across_clear must be a boolean"},
      {"lifecycle extra member", module({section_custom("ostrawind.lifecycle.v1", R"({"other":true})")}),
       "lifecycle payload is invalid: only persist_across_clear is allowed"},
      {"lifecycle array", module({section_custom("ostrawind.lifecycle.v1", "[]")}),
       "lifecycle payload is invalid: payload must be a JSON object"},
      {"http section", module({section_custom("ostrawind.http.v1", "")}),
       "HTTP routes must be registered during plugin initialization"},
      {"bare vfs name", module({section_custom("ostrawind.vfs.file.v1", "")}),
       "vfs section suffix \"\" is not a valid virtual path"},
      {"vfs path escaping", module({section_custom("ostrawind.vfs.file.v1:../x", "")}),
       "vfs section suffix \"../x\" is not a valid virtual path"},
      {"vfs file at the cap", module({section_custom("ostrawind.vfs.file.v1:skills/a", std::string(kVfsFileMaxBytes, 'v'))}),
       "ok"},
      {"vfs file over the cap",
       module({section_custom("ostrawind.vfs.file.v1:skills/a", std::string(kVfsFileMaxBytes + 1, 'v'))}),
       "vfs file skills/a exceeds 4194304 bytes (4194305 bytes)"},
      {"reserved name in another case", module({section_custom("ostrawind.Tools.v1", "")}),
       "unknown reserved custom section \"ostrawind.Tools.v1\""},
      {"reserved name of another version", module({section_custom("ostrawind.tools.v2", "")}),
       "unknown reserved custom section \"ostrawind.tools.v2\""},
      {"long reserved name", module({section_custom(long_name, "")}),
       "unknown reserved custom section \"ostrawind." + std::string(117, 'n') + "\""},
      {"bad magic", std::string("\0asn\x01\0\0\0", 8), "bundle.wasm is not a well-formed wasm module"},
      {"unknown version", std::string("\0asm\x02\0\0\0", 8), "bundle.wasm is not a well-formed wasm module"},
      {"empty", "", "bundle.wasm is not a well-formed wasm module"},
      {"section past the end", kModuleHeader + std::string("\x01\x10\x00", 3),
       "bundle.wasm is not a well-formed wasm module"},
      {"overlong size", kModuleHeader + std::string("\x01\x80\x80\x80\x80\x10", 6),
       "bundle.wasm is not a well-formed wasm module"},
      {"name past the section", kModuleHeader + std::string("\x00\x02\x05x", 4),
       "bundle.wasm is not a well-formed wasm module"},
      {"name not UTF-8", module({section_custom("ostrawind.\xff", "")}), "bundle.wasm is not a well-formed wasm module"},
  };
  for (const auto& row : rows) EXPECT_EQ(scan_outcome(row.bytes), row.outcome) << row.what;
}

TEST(PluginDeclarations, CountsEveryCustomSection) {
  std::string bytes = kModuleHeader;
  for (int i = 0; i < 4096; ++i) bytes += section_custom("x", "");
  EXPECT_EQ(scan_outcome(bytes), "ok");
  bytes += section_custom("x", "");
  EXPECT_EQ(scan_outcome(bytes), "bundle carries more than 4096 custom sections");
}

TEST(PluginDeclarations, CapsResourceFiles) {
  std::string bytes = kModuleHeader;
  for (int i = 0; i < 1024; ++i) bytes += section_custom("ostrawind.vfs.file.v1:skills/f" + std::to_string(i), "");
  auto d = scan_plugin_declarations_v1(bytes);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->vfs_records().size(), 1024u);
  EXPECT_EQ(scan_outcome(bytes + section_custom("ostrawind.vfs.file.v1:skills/last", "")),
            "bundle carries more than 1024 vfs files");

  std::string budget = kModuleHeader;
  for (int i = 0; i < 8; ++i)
    budget += section_custom("ostrawind.vfs.file.v1:skills/big" + std::to_string(i), std::string(kVfsFileMaxBytes, 'b'));
  EXPECT_EQ(scan_outcome(budget), "ok");
  EXPECT_EQ(scan_outcome(budget + section_custom("ostrawind.vfs.file.v1:skills/one", "1")),
            "vfs payloads exceed the 33554432-byte aggregate budget (33554433 bytes)");
}

TEST(PluginDeclarations, WalksModulesNestedInComponents) {
  const std::string inner = module({section_custom("ostrawind.capabilities.v1", R"(["network"])")});
  const std::string nested_component =
      kComponentHeader + std::string(1, '\x01') + section_leb(inner.size()) + inner;
  const std::string outer = kComponentHeader + std::string(1, '\x04') + section_leb(nested_component.size()) +
                            nested_component + section_custom("ostrawind.lifecycle.v1", "{}");
  auto d = scan_plugin_declarations_v1(outer);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->capabilities(), std::vector{core::Capability::network});

  const std::string twice = kComponentHeader + std::string(1, '\x01') + section_leb(inner.size()) + inner +
                            std::string(1, '\x01') + section_leb(inner.size()) + inner;
  EXPECT_EQ(scan_outcome(twice), "custom section ostrawind.capabilities.v1 appears more than once");
  // A nested module that ends early is malformed.
  const std::string cut = kComponentHeader + std::string(1, '\x01') + section_leb(5) + inner.substr(0, 5);
  EXPECT_EQ(scan_outcome(cut), "bundle.wasm is not a well-formed wasm module");
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PluginDeclarations, AcceptsWhatWat2wasmWritesWithSectionsAppended) {
  // Every guest as wat2wasm wrote it (with its name section), then one with sections appended.
  std::size_t guests = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OW_PLUGIN_FIXTURES_DIR)) {
    if (entry.path().extension() != ".wasm") continue;
    ++guests;
    EXPECT_EQ(scan_outcome(slurp(entry.path())), "ok") << entry.path();
  }
  EXPECT_GE(guests, 2u);
  const std::filesystem::path wasm = std::filesystem::path(OW_PLUGIN_FIXTURES_DIR) / "demo.wasm";
  base::TempDir dir;
  const std::string out = (dir.path() / "with.wasm").string();
  const std::string cmd = "python3 " OW_PLUGIN_FIXTURE_SCRIPTS "/add_sections.py " + wasm.string() + " " + out +
                          " --json 'ostrawind.capabilities.v1=[\"emit_message\"]' "
                          "'ostrawind.vfs.file.v1:facets/a.md=hello'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto d = scan_plugin_declarations_v1(slurp(out));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->capabilities(), std::vector{core::Capability::emit_message});
  ASSERT_EQ(d->vfs_records().size(), 1u);
  EXPECT_EQ(*d->vfs_records()[0].bytes, "hello");
}

}  // namespace
}  // namespace ow::extensions
