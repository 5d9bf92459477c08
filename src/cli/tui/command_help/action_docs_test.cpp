#include "cli/tui/command_help/action_docs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::command_help {
namespace {

const std::filesystem::path kActionDocsGolden =
    std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/command_help/testdata/tui_command_actions.json";

const TuiCommandActionDoc& doc_of(const std::vector<TuiCommandActionDoc>& docs, std::string_view id) {
  for (const TuiCommandActionDoc& d : docs)
    if (d.id == id) return d;
  static const TuiCommandActionDoc none;
  ADD_FAILURE() << "no document for " << id;
  return none;
}

TEST(CommandActionDocs, RowsInDisplayForm) {
  const auto docs = command_action_docs();
  ASSERT_EQ(docs.size(), 174u);
  EXPECT_EQ(docs.front().id, "jobs-close");
  EXPECT_EQ(docs.back().id, "prompt-facet-typeahead");
  struct Row {
    std::string_view id;
    std::vector<std::string> chords;
    bool configurable;
    std::vector<std::string> scopes;
  };
  const Row rows[] = {
      {"open-editor", {"Ctrl+G"}, true, {"Prompt"}},
      {"insert-newline", {"Shift+Enter", "Alt+Enter"}, true, {"Prompt"}},
      {"prompt-facet-typeahead", {"Shift+Tab"}, true, {"Prompt"}},
      {"cut-prompt", {"Ctrl+Shift+Y"}, true, {"Prompt"}},
      {"interrogative-toggle-context", {"Ctrl+Shift+B", "Ctrl+F1"}, true, {"Interrogative"}},
      {"palette-query", {"text"}, false, {"Slash palette", "Reference picker", "History search"}},
      {"dialog-number", {"1-9"}, true, {"Rewind confirmation"}},
      {"slash-model", {"/model", "/models"}, false, {"Prompt"}},
      {"slash-daemon-reload", {"/daemon-reload", "/reload"}, false, {"Prompt"}},
      {"esc-rewind-picker", {"Esc Esc"}, false, {"Prompt"}},
      {"jobs-stop", {"C"}, false, {"Jobs viewer"}},
      {"mapAddRow", {"+"}, false, {"Configurator"}},
      {"paste-image", {"Ctrl+Alt+V"}, true, {"Prompt", "Feedback"}},
      {"license-close", {"Esc"}, true, {"License viewer"}},
  };
  for (const Row& r : rows) {
    const TuiCommandActionDoc& d = doc_of(docs, r.id);
    EXPECT_EQ(d.default_chords, r.chords) << r.id;
    EXPECT_EQ(d.configurable, r.configurable) << r.id;
    EXPECT_EQ(d.scopes, r.scopes) << r.id;
  }
  for (const TuiCommandActionDoc& d : docs) EXPECT_FALSE(d.description.empty()) << d.id << " has no description";
}

// The documents take the built-in chords; the help's labels follow the user's keyboard.
TEST(CommandActionDocs, DefaultsWhateverTheKeyboardSays) {
  config::TuiKeyboardConfig keyboard;
  keyboard.commands["open-editor"] = config::TuiCommandKeyBinding{{"ctrl+e"}};
  keyboard.commands["toggle-sidebar"] = config::TuiCommandKeyBinding{{"F9"}};
  EXPECT_EQ(command_key_labels(*find_command_action("open-editor"), keyboard), std::vector<std::string>{"Ctrl+E"});
  EXPECT_EQ(command_key_labels(*find_command_action("interrogative-toggle-context"), keyboard),
            std::vector<std::string>{"F9"});
  const auto docs = command_action_docs();
  EXPECT_EQ(doc_of(docs, "open-editor").default_chords, std::vector<std::string>{"Ctrl+G"});
  EXPECT_EQ(doc_of(docs, "interrogative-toggle-context").default_chords,
            (std::vector<std::string>{"Ctrl+Shift+B", "Ctrl+F1"}));
}

// The printed array, key order included. UPDATE_SNAPSHOTS=1 rewrites the file after a reviewed
// change of the catalog.
TEST(CommandActionDocs, JsonGolden) {
  const std::string json = command_action_docs_json() + "\n";
  if (std::getenv("UPDATE_SNAPSHOTS") != nullptr) {
    std::ofstream(kActionDocsGolden, std::ios::binary) << json;
    return;
  }
  std::ifstream in(kActionDocsGolden, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << kActionDocsGolden << " (write it with UPDATE_SNAPSHOTS=1)";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(json, expected.str()) << "the command catalog changed: review, then UPDATE_SNAPSHOTS=1";
  EXPECT_TRUE(json.starts_with("[\n  {\n    \"id\": \"jobs-close\",\n    \"label\": \"Close jobs viewer\",\n"
                               "    \"description\": "))
      << json.substr(0, 200);
}

}  // namespace
}  // namespace ow::cli::tui::command_help
