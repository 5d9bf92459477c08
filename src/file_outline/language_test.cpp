#include "file_outline/language.hpp"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <string>
#include <utility>
#include <vector>

namespace ow::file_outline {
namespace {

using L = OutlineLanguage;

TEST(DetectLanguage, ByExactExtension) {
  const std::vector<std::pair<std::string, std::optional<L>>> cases = {
      {"src/main.rs", L::rust},        {"a.pyi", L::python},        {"a.cts", L::typescript},
      {"a.tsx", L::tsx},               {"a.cjs", L::javascript},    {"a.jsx", L::jsx},
      {"a.h", L::c},                   {"a.hh", L::cpp},            {"Rakefile.rake", L::ruby},
      {"x.gemspec", L::ruby},          {"a.zsh", L::bash},          {"a.exs", L::elixir},
      {"a.hrl", L::erlang},            {"a.cs", L::c_sharp},        {"a.sc", L::scala},
      {"a.swift", L::swift},           {"a.php", L::php},           {"a.lua", L::lua},
      {"archive.tar.go", L::go},
      {"MAIN.RS", std::nullopt},       {"a.Py", std::nullopt},      {"Makefile", std::nullopt},
      {"rs", L::rust},                 // no "." at all: the whole name is the extension
      {"dir.rs/Makefile", std::nullopt},  // "rs/Makefile" after the only "."
      {"a.", std::nullopt},            {"a.rs ", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(detect_language(path), language) << path;
}

TEST(LanguageQuery, EveryQueryCompilesAgainstItsGrammar) {
  for (int i = 0; i <= static_cast<int>(L::lua); ++i) {
    const auto language = static_cast<L>(i);
    const auto& spec = language_query(language);
    if (language == L::erlang) {
      EXPECT_EQ(spec.grammar, nullptr);
      continue;
    }
    ASSERT_NE(spec.grammar, nullptr) << i;
    TSParser* parser = ts_parser_new();
    EXPECT_TRUE(ts_parser_set_language(parser, spec.grammar)) << i << ": ABI " << ts_language_abi_version(spec.grammar);
    ts_parser_delete(parser);
    std::uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    TSQuery* query = ts_query_new(spec.grammar, spec.query.data(), static_cast<std::uint32_t>(spec.query.size()),
                                  &offset, &error);
    EXPECT_NE(query, nullptr) << i << ": error " << error << " at " << spec.query.substr(offset, 60);
    if (query == nullptr) continue;
    // Every capture prefix has a label.
    for (std::uint32_t id = 0; id < ts_query_capture_count(query); ++id) {
      std::uint32_t length = 0;
      const std::string_view name(ts_query_capture_name_for_id(query, id, &length), length);
      if (name.ends_with(".name")) {
        EXPECT_NE(kind_label(spec, name.substr(0, name.size() - 5)), "?") << name;
      }
    }
    ts_query_delete(query);
  }
}

}  // namespace
}  // namespace ow::file_outline
