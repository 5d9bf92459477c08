#include "cli/tui/quit_preferences/quit_preferences.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ow::cli::tui::quit_preferences {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QuitPreferences, ReadingAsksUnlessTheFileSaysFalse) {
  struct Row {
    std::string_view text;
    bool confirm;
  };
  const Row rows[] = {
      {"{}", true},
      {R"({"confirm_quit": false, "other": 1})", false},
      {R"({"confirm_quit": true})", true},
      {R"({"confirm_quit": "no"})", true},
      {"[false]", false},
      {"not json", true},
      {"", true},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_confirm_quit(row.text), row.confirm) << row.text;
}

class QuitPreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ow-quit-prefs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(QuitPreferencesFile, MissingFileAsksAndDisablingWritesTheExactForm) {
  const fs::path file = dir_ / "nested" / "tui_state.json";
  EXPECT_TRUE(load_from(file));
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{broken";
  EXPECT_TRUE(load_from(file));
  ASSERT_TRUE(disable_confirm_quit_at(file).has_value());
  EXPECT_EQ(slurp(file), "{\n  \"confirm_quit\": false\n}\n");
  EXPECT_FALSE(load_from(file));
}

TEST_F(QuitPreferencesFile, TheDataRootHoldsTheFile) {
  ::setenv("OSTRAWIND_DATA_PATH", dir_.c_str(), 1);
  EXPECT_TRUE(load());
  ASSERT_TRUE(disable_confirm_quit().has_value());
  EXPECT_EQ(slurp(dir_ / "tui_state.json"), std::string(kDisabledForm));
  EXPECT_FALSE(load());
  ::unsetenv("OSTRAWIND_DATA_PATH");
}

TEST_F(QuitPreferencesFile, AWriteThatFailsNamesTheStep) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "a file";
  auto written = disable_confirm_quit_at(dir_ / "blocker" / "tui_state.json");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("failed to create " + (dir_ / "blocker").string() + ": ")) << written.error();
  EXPECT_FALSE(disable_confirm_quit_at("tui_state.json").has_value());
}

TEST(QuitChordTexts, NameTheChord) {
  EXPECT_EQ(quit_chord_flash("Ctrl+C", true), "Assistant turn stopped. Press Ctrl+C again to quit.");
  EXPECT_EQ(quit_chord_flash("Ctrl+C", false), "Press Ctrl+C again to quit.");
  EXPECT_EQ(detach_confirmation_flash("Ctrl+D"), "press Ctrl+D again to detach this TUI");
}

}  // namespace
}  // namespace ow::cli::tui::quit_preferences
