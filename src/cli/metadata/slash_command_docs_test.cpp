// The published slash-command catalog against the prompt's own table: every command a person can
// type is documented once, with the aliases the prompt accepts, and the hidden one is not.
#include "cli/metadata/slash_command_docs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli/tui/slash_commands/table/command_table.hpp"

namespace ow::cli::metadata {
namespace {

TEST(SlashCommandDocs, CategoriesAndTheVisibleCommands) {
  const SlashCommandDocsCatalog catalog = slash_command_docs_catalog();
  ASSERT_EQ(catalog.categories.size(), 3u);
  EXPECT_EQ(catalog.categories[0], (SlashCommandDocsCategorySerial{"immediate", "Immediate commands"}));
  EXPECT_EQ(catalog.categories[2], (SlashCommandDocsCategorySerial{"free-text", "Commands that take free text"}));
  ASSERT_EQ(catalog.commands.size(), 29u);
  EXPECT_EQ(catalog.commands.front().canonical, "/clear");
  EXPECT_EQ(catalog.commands.front().aliases, std::vector<std::string>{"/new"});
  EXPECT_EQ(catalog.commands.back().canonical, "/compact");

  std::set<std::string> categories;
  for (const auto& category : catalog.categories) categories.insert(category.id);
  std::set<std::string> documented;
  for (const auto& entry : catalog.commands) {
    EXPECT_TRUE(documented.insert(entry.canonical).second) << "twice: " << entry.canonical;
    EXPECT_EQ(categories.count(entry.category), 1u) << entry.canonical;
    EXPECT_FALSE(entry.description.empty()) << entry.canonical;
  }
  std::set<std::string> typed;
  for (const auto& spec : tui::slash_commands::slash_command_table()) {
    if (spec.hidden) {
      EXPECT_EQ(documented.count(std::string(spec.name)), 0u) << spec.name;
      continue;
    }
    typed.insert(std::string(spec.name));
    for (const auto& entry : catalog.commands) {
      if (entry.canonical != spec.name) continue;
      EXPECT_EQ(entry.aliases, std::vector<std::string>(spec.aliases.begin(), spec.aliases.end())) << spec.name;
    }
  }
  EXPECT_EQ(documented, typed);
}

}  // namespace
}  // namespace ow::cli::metadata
