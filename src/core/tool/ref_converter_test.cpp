#include "core/tool/ref_converter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/tool/ref_scanner.hpp"

namespace ow::core {
namespace {

std::unordered_set<PluginNameV1> plugins(std::initializer_list<std::string_view> names) {
  std::unordered_set<PluginNameV1> out;
  for (auto n : names) out.insert(PluginNameV1::make(n).value());
  return out;
}

ReferenceCatalogs catalogs() {
  return ReferenceCatalogs({"src/main.rs", "docs/", "a \"b\".md", "caf\u00e9.txt", "x\u0301y", "\u1e9b\u0323"},
                           {"review", "demo:lint", "demo:fmt", "other:fmt", "solo:only"},
                           {"helper", "demo:agent"}, {"gpt-5", "claude"},
                           plugins({"demo", "other", "solo"}))
      .with_model_groups({"fast"});
}

TEST(RefConverter, WithoutCatalogsEveryValidReferenceConverts) {
  struct Row {
    std::string in, out;
  };
  for (const Row& r : {
           Row{"please @skill:review", "please <ostrawind-ref type=\"skill\" name=\"review\"/>"},
           Row{"@a:helper and @s:x.y", "<ostrawind-ref type=\"subagent\" name=\"helper\"/> and "
                                       "<ostrawind-ref type=\"skill\" name=\"x.y\"/>"},
           Row{"@m:gpt-5(high) now", "<ostrawind-ref type=\"model\" name=\"gpt-5(high)\"/> now"},
           Row{"@s:review(high)", "<ostrawind-ref type=\"skill\" name=\"review\"/>(high)"},
           Row{"@mg:fast @modelgroup:slow", "<ostrawind-ref type=\"model_group\" name=\"fast\"/> "
                                            "<ostrawind-ref type=\"model_group\" name=\"slow\"/>"},
           Row{"word@skill:review", "word<ostrawind-ref type=\"skill\" name=\"review\"/>"},
           Row{"see @src/main.rs.", "see <ostrawind-ref type=\"file\" name=\"src/main.rs.\"/>"},
           Row{"@a @b", "<ostrawind-ref type=\"file\" name=\"a\"/> <ostrawind-ref type=\"file\" name=\"b\"/>"},
           Row{"@a@b", "<ostrawind-ref type=\"file\" name=\"a@b\"/>"},
           Row{"mail me@host.org", "mail me@host.org"},
           Row{"@skill: x", "<ostrawind-ref type=\"file\" name=\"skill:\"/> x"},
           Row{"@\"a \\\"b\\\".md\"", "<ostrawind-ref type=\"file\" name=\"a &quot;b&quot;.md\"/>"},
           Row{"@\"open", "@\"open"},
           Row{"@\"\"", "@\"\""},
           Row{"@@x @:y", "@@x @:y"},
           Row{"@", "@"},
           Row{"tab\t@f\u00e9", "tab\t<ostrawind-ref type=\"file\" name=\"f\u00e9\"/>"},
           Row{"\u3000@x<y", "\u3000<ostrawind-ref type=\"file\" name=\"x\"/><y"},
           Row{"@<&>'", "@<&>'"},
           Row{"@a&'b", "<ostrawind-ref type=\"file\" name=\"a&amp;&apos;b\"/>"},
       }) {
    EXPECT_EQ(resolve_typed_references(r.in, nullptr), r.out) << r.in;
  }
}

TEST(RefConverter, WithCatalogsOnlyKnownNamesConvert) {
  ReferenceCatalogs c = catalogs();
  struct Row {
    std::string in, out;
  };
  for (const Row& r : {
           Row{"use @skill:nothere", "use @skill:nothere"},
           Row{"@s:review", "<ostrawind-ref type=\"skill\" name=\"review\"/>"},
           Row{"@s:lint", "<ostrawind-ref type=\"skill\" name=\"demo:lint\"/>"},
           Row{"@s:fmt", "@s:fmt"},  // two plugins supply it
           Row{"@s:only", "<ostrawind-ref type=\"skill\" name=\"solo:only\"/>"},
           Row{"@s:demo:lint", "<ostrawind-ref type=\"skill\" name=\"demo:lint\"/>"},
           Row{"@s:demo:nope", "@s:demo:nope"},
           Row{"@s:demo:", "@s:demo:"},
           Row{"@a:agent", "<ostrawind-ref type=\"subagent\" name=\"demo:agent\"/>"},
           Row{"@m:gpt-5(high)", "<ostrawind-ref type=\"model\" name=\"gpt-5(high)\"/>"},
           Row{"@m:gpt-4(high)", "@m:gpt-4(high)"},
           Row{"@mg:fast @mg:slow", "<ostrawind-ref type=\"model_group\" name=\"fast\"/> @mg:slow"},
           Row{"@src/main.rs", "<ostrawind-ref type=\"file\" name=\"src/main.rs\"/>"},
           Row{"@./src/main.rs", "<ostrawind-ref type=\"file\" name=\"./src/main.rs\"/>"},
           Row{"@src/other.rs", "@src/other.rs"},
           Row{"@docs @./docs @docs/", "<ostrawind-ref type=\"file\" name=\"docs\"/> "
                                       "<ostrawind-ref type=\"file\" name=\"./docs\"/> "
                                       "<ostrawind-ref type=\"file\" name=\"docs/\"/>"},
           Row{"@../up @/etc/hosts @~/x", "<ostrawind-ref type=\"file\" name=\"../up\"/> "
                                          "<ostrawind-ref type=\"file\" name=\"/etc/hosts\"/> "
                                          "<ostrawind-ref type=\"file\" name=\"~/x\"/>"},
           Row{"@\"a \\\"b\\\".md\"", "<ostrawind-ref type=\"file\" name=\"a &quot;b&quot;.md\"/>"},
           // An unresolved bare reference is copied whole, so a typed prefix inside it stays text.
           Row{"@nope@s:review", "@nope@s:review"},
       }) {
    EXPECT_EQ(resolve_typed_references(r.in, &c), r.out) << r.in;
  }
}

TEST(RefConverter, FileLookupFoldsUnicodeNormalForms) {
  ReferenceCatalogs c = catalogs();
  EXPECT_TRUE(c.resolves_file("cafe\u0301.txt"));            // decomposed typed for composed
  EXPECT_TRUE(c.resolves_file("\u0078\u0301y"));              // exact
  EXPECT_TRUE(c.resolves_file("\uff53\uff52\uff43/main.rs"));  // full-width letters
  EXPECT_TRUE(c.resolves_file("\uff44ocs"));                    // directory without its slash
  EXPECT_FALSE(c.resolves_file("Caf\u00e9.txt"));               // case is kept

  // Two catalog paths that fold to one key claim it both: neither wins.
  ReferenceCatalogs amb({"\u00c5.txt", "\u212b.txt"}, {}, {}, {}, {});
  EXPECT_TRUE(amb.resolves_file("\u00c5.txt"));
  EXPECT_FALSE(amb.resolves_file("A\u030a.txt"));
}

TEST(RefConverter, FoldedIndexIsSafeToBuildFromManyThreads) {
  ReferenceCatalogs c = catalogs();
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (c.resolves_file("cafe\u0301.txt")) ++hits;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 8);
}

TEST(RefConverter, GrammarHelpers) {
  auto q = parse_file_reference("@\"a \\\"b\\\".md\" tail");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->path, "a \"b\".md");
  EXPECT_EQ(q->consumed, 13u);
  EXPECT_EQ(parse_file_reference("@\"a\\\\b\"")->path, "a\\b");
  EXPECT_EQ(parse_file_reference("@x/y z")->consumed, 4u);
  EXPECT_EQ(parse_file_reference("x"), std::nullopt);

  EXPECT_EQ(typed_reference_prefix("@modelgroup:x")->kind, "model_group");
  EXPECT_EQ(typed_reference_prefix("@m:x")->prefix, "@m:");
  EXPECT_EQ(typed_reference_prefix("@mx:"), std::nullopt);

  EXPECT_EQ(strip_model_reasoning_suffix("gpt-5(high)"), "gpt-5");
  EXPECT_EQ(strip_model_reasoning_suffix("a(b)c)"), "a");
  EXPECT_EQ(strip_model_reasoning_suffix("x)"), "x)");
  EXPECT_EQ(strip_model_reasoning_suffix("plain"), "plain");

  EXPECT_TRUE(is_external_browse_prefix(".."));
  EXPECT_TRUE(is_external_browse_prefix("~"));
  EXPECT_TRUE(is_external_browse_prefix("/x"));
  EXPECT_FALSE(is_external_browse_prefix("..x"));
  EXPECT_FALSE(is_external_browse_prefix("./x"));
  EXPECT_TRUE(is_browse_prefix("./x"));
  EXPECT_TRUE(is_browse_prefix("."));
  EXPECT_FALSE(is_browse_prefix("src"));

  EXPECT_TRUE(reference_boundary("a b", 2));
  EXPECT_FALSE(reference_boundary("ab", 1));
  EXPECT_TRUE(reference_boundary("\u00a0x", 2));
  EXPECT_EQ(escape_xml_attribute("<a href='x'>&\"</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(nfkc_fold_key("\ufb01"), "fi");
  EXPECT_EQ(nfkc_fold_key("README.md"), "README.md");
  EXPECT_EQ(nfkc_case_fold_key("README.md"), "readme.md");
  EXPECT_EQ(nfkc_case_fold_key("Cafe\u0301"), nfkc_case_fold_key("caf\u00e9"));
  EXPECT_EQ(cataloged_plugin_reference_kind_from_wire("skill"), CatalogedPluginReferenceKind::Skill);
  EXPECT_EQ(cataloged_plugin_reference_kind_from_wire("model"), std::nullopt);
}

TEST(RefConverter, ConvertedTextScansBackToWhatItConverted) {
  std::string text = resolve_typed_references(
      "@skill:review then @\"my <file>.md\" and @a:helper, @m:gpt-5(low) @mg:fast @s:review @x&y", nullptr);
  EXPECT_EQ(scan_skill_refs(text), (std::vector<std::string>{"review", "review"}));
  EXPECT_EQ(scan_file_refs(text), (std::vector<std::string>{"my <file>.md", "x&y"}));
  EXPECT_EQ(scan_subagent_refs(text), (std::vector<std::string>{"helper"}));
  EXPECT_EQ(scan_model_refs(text), (std::vector<std::string>{"gpt-5(low)"}));
  EXPECT_EQ(scan_model_group_refs(text), (std::vector<std::string>{"fast"}));
}

TEST(RefScanner, MalformedTagsAreSkipped) {
  const std::string file = "<ostrawind-ref type=\"file\" name=\"";
  const std::string skill = "<ostrawind-ref type=\"skill\" name=\"";
  EXPECT_EQ(scan_file_refs(file + "a&amp;b\"/>"), (std::vector<std::string>{"a&b"}));
  EXPECT_EQ(scan_file_refs(file + "a&#38;b\"/>"), std::vector<std::string>{});
  EXPECT_EQ(scan_file_refs(file + "a&b\"/>"), std::vector<std::string>{});
  EXPECT_EQ(scan_file_refs(file + "\"/>"), std::vector<std::string>{});
  EXPECT_EQ(scan_skill_refs(skill + "\"/>" + skill + "a b\"/>"), std::vector<std::string>{});
  EXPECT_EQ(scan_skill_refs(skill + "r(high)\"/>"), std::vector<std::string>{});
  EXPECT_EQ(scan_file_refs(file + "outer " + file + "inner\"/>"), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(scan_file_refs(file + "never closed"), std::vector<std::string>{});
  EXPECT_EQ(scan_skill_refs(skill + "open " + skill + "x\"/> " + skill + "y\"/>"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(scan_model_refs("<ostrawind-ref type=\"model_group\" name=\"g\"/>"), std::vector<std::string>{});
  EXPECT_EQ(unescape_xml_attribute("&lt;&gt;&quot;&apos;&amp;amp;"), "<>\"'&amp;");
  EXPECT_EQ(unescape_xml_attribute("&"), std::nullopt);
  EXPECT_EQ(dedupe_preserve_order({"b", "a", "b", "A", "a"}), (std::vector<std::string>{"b", "a", "A"}));
}

TEST(PluginNames, ValidationAndResolution) {
  EXPECT_TRUE(PluginNameV1::validate("demo-").has_value());
  EXPECT_EQ(PluginNameV1::validate("Demo").error().display(), "plugin name must start with a lowercase letter");
  EXPECT_EQ(PluginNameV1::validate("de_mo").error().kind, PluginNameError::Kind::InvalidCharacter);
  EXPECT_EQ(PluginNameV1::validate(std::string(65, 'a')).error().display(),
            "plugin name exceeds the 64-byte limit (65 bytes)");
  EXPECT_EQ(PluginNameV1::validate("d\u00e9mo").error().kind, PluginNameError::Kind::NotAscii);

  std::vector<PluginNameV1> loaded = {PluginNameV1::make("demo").value(), PluginNameV1::make("other").value()};
  auto r = qualify_plugin_name(loaded, "demo:review");
  ASSERT_TRUE(std::holds_alternative<PluginNameResolution::Qualified>(r.value));
  EXPECT_EQ(std::get<PluginNameResolution::Qualified>(r.value).name.display(), "demo:review");
  EXPECT_EQ(qualify_plugin_name(loaded, "mcp:review"), (PluginNameResolution{PluginNameResolution::Unqualified{"mcp:review"}}));
  auto amb = qualify_plugin_name(loaded, "review");
  ASSERT_TRUE(std::holds_alternative<PluginNameResolution::Ambiguous>(amb.value));
  EXPECT_EQ(std::get<PluginNameResolution::Ambiguous>(amb.value).candidates.size(), 2u);
  auto empty = qualify_plugin_name(loaded, "demo:");
  ASSERT_TRUE(std::holds_alternative<PluginNameResolution::Invalid>(empty.value));
  EXPECT_EQ(std::get<PluginNameResolution::Invalid>(empty.value).error.display(), "resource name must not be empty");
  auto long_name = resolve_unqualified_plugin_name({}, std::string(300, 'x'));
  EXPECT_EQ(std::get<PluginNameResolution::Invalid>(long_name.value).error.display(),
            "resource name exceeds the 256-byte limit (300 bytes)");
}

}  // namespace
}  // namespace ow::core
