#include "cli/tui/command_help/key_vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/command_help/catalog.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui::command_help {
namespace {

using ::ow::tui::KeyEvent;

// The one key the terminal's bytes decode to.
KeyEvent decode_key(std::string_view bytes) {
  ::ow::tui::InputDecoder decoder;
  decoder.feed(bytes, false);
  auto event = decoder.next();
  EXPECT_TRUE(event.has_value()) << "no event from the bytes";
  EXPECT_FALSE(decoder.next().has_value()) << "more than one event";
  if (!event) return {};
  const KeyEvent* key = event->get_if<KeyEvent>();
  EXPECT_NE(key, nullptr) << ::ow::tui::to_string(*event);
  return key != nullptr ? *key : KeyEvent{};
}

config::TuiKeyboardConfig keyboard_with(std::string id, std::vector<std::string> chords) {
  config::TuiKeyboardConfig k;
  k.commands[std::move(id)] = config::TuiCommandKeyBinding{std::move(chords)};
  return k;
}

TEST(KeyVocabulary, CommandMatchingOnDecodedKeys) {
  struct Row {
    const char* what;
    const char* command;
    std::string bytes;
    bool matches;
  };
  const std::vector<Row> rows{
      {"Y matches y", "interrogative-yes", "y", true},
      {"Y matches Y", "interrogative-yes", "Y", true},
      {"Y matches Shift+y (CSI u)", "interrogative-yes", "\x1b[121;2u", true},
      {"Y not Ctrl+Y", "interrogative-yes", "\x19", false},
      {"ctrl+y matches Ctrl+Y", "copy-prompt", "\x19", true},
      {"ctrl+y not Ctrl+Shift+y", "copy-prompt", "\x1b[121;6u", false},
      {"ctrl+shift+y on y", "cut-prompt", "\x1b[121;6u", true},
      {"ctrl+shift+y on shifted Y", "cut-prompt", "\x1b[121:89;6u", true},
      {"Enter matches Enter", "submit-prompt", "\r", true},
      {"Enter not Shift+Enter", "submit-prompt", "\x1b[13;2u", false},
      {"Shift+Enter", "insert-newline", "\x1b[13;2u", true},
      {"Alt+Enter", "insert-newline", "\x1b\r", true},
      {"shift+tab on BackTab", "prompt-facet-typeahead", "\x1b[Z", true},
      {"shift+tab on Shift+Tab", "prompt-facet-typeahead", "\x1b[9;2u", true},
      {"shift+tab not plain Tab", "prompt-facet-typeahead", "\t", false},
      {"Ctrl+Shift+F3", "toggle-sidebar-jobs", "\x1b[1;6R", true},
      {"Ctrl+F3 alone", "toggle-sidebar-jobs", "\x1b[1;5R", true},
      {"Ctrl+F4 not on F4", "toggle-sidebar-todos", "\x1bOS", false},
      {"Ctrl+/ opens help", "open-help", "\x1b[47;5u", true},
      {"F1 opens help", "open-help", "\x1bOP", true},
      {"1-9 matches nothing", "dialog-number", "5", false},
      {"Esc", "help-close", "\x1b", true},
      {"Esc not Alt+Esc", "help-close", "\x1b[27;3u", false},
      {"Super does not stop ctrl+c", "end-session", "\x1b[99;13u", true},
      {"unknown id", "no-such-command", "\r", false},
      {"slash chords never match", "slash-palette-commands", "/", false},
      {"typing never matches", "palette-query", "t", false},
  };
  const config::TuiKeyboardConfig defaults;
  for (const Row& row : rows) {
    EXPECT_EQ(command_help::key_event_matches_command(row.command, decode_key(row.bytes), defaults), row.matches) << row.what;
  }
}

TEST(KeyVocabulary, ConfiguredChords) {
  const KeyEvent ctrl_c = decode_key("\x03");
  EXPECT_FALSE(command_help::key_event_matches_command("end-session", ctrl_c, keyboard_with("end-session", {})));
  EXPECT_EQ(command_help::first_key_label_for_command("end-session", keyboard_with("end-session", {}), "Ctrl+C"), "Ctrl+C");

  const auto q = keyboard_with("end-session", {"ctrl+q"});
  EXPECT_TRUE(command_help::key_event_matches_command("end-session", decode_key("\x11"), q));
  EXPECT_FALSE(command_help::key_event_matches_command("end-session", ctrl_c, q));
  EXPECT_EQ(command_help::first_key_label_for_command("end-session", q, "Ctrl+C"), "ctrl+q");

  // Spaces around the plus sign leave a key name starting with a space.
  EXPECT_FALSE(command_help::key_event_matches_command("end-session", ctrl_c, keyboard_with("end-session", {"Ctrl + C"})));
  // An invalid chord is skipped, the next one still acts.
  EXPECT_TRUE(command_help::key_event_matches_command("end-session", ctrl_c, keyboard_with("end-session", {"hyper+c", "ctrl+c"})));
  // A command that only refers to another one follows that one's configuration.
  EXPECT_TRUE(command_help::key_event_matches_command("interrogative-toggle-context", decode_key("\x02"),
                                        keyboard_with("toggle-sidebar", {"ctrl+b"})));

  EXPECT_EQ(command_help::first_key_label_for_command("no-such-command", {}, "fallback"), "fallback");
  EXPECT_EQ(command_help::first_key_label_for_command("open-help", {}, "x"), "Ctrl+/");
}

TEST(KeyVocabulary, SubmitKeyNewlineFirst) {
  const config::TuiKeyboardConfig defaults;
  EXPECT_EQ(classify_submit_key(decode_key("\r"), defaults), SubmitKey::submit);
  EXPECT_EQ(classify_submit_key(decode_key("\x1b[13;2u"), defaults), SubmitKey::newline);
  EXPECT_EQ(classify_submit_key(decode_key("a"), defaults), SubmitKey::none);
  // Bound to both: a newline.
  EXPECT_EQ(classify_submit_key(decode_key("\r"), keyboard_with("insert-newline", {"Enter"})), SubmitKey::newline);
}

TEST(KeyVocabulary, ParseChord) {
  struct Row {
    std::string text;
    std::optional<ParsedChord> parsed;
  };
  constexpr std::uint8_t C = ::ow::tui::KeyModifiers::kCtrl, S = ::ow::tui::KeyModifiers::kShift,
                         A = ::ow::tui::KeyModifiers::kAlt;
  const std::vector<Row> rows{
      {"Ctrl+C", ParsedChord{C, "C"}},
      {"  shift+tab  ", ParsedChord{S, "tab"}},
      {"control-alt-x", ParsedChord{C | A, "x"}},
      {"option+meta+x", ParsedChord{A, "x"}},
      {"ctrl+ctrl+x", ParsedChord{C, "x"}},
      {"ctrl+-", ParsedChord{C, "-"}},
      {"ctrl--", std::nullopt},
      {"-x", std::nullopt},
      {"ctrl+", std::nullopt},
      {"super+x", std::nullopt},
      {"+", ParsedChord{0, "+"}},
      {"-", ParsedChord{0, "-"}},
      {"Esc Esc", ParsedChord{0, "Esc Esc"}},
      {"1-9", std::nullopt},
      {"Ctrl + C", ParsedChord{C, " C"}},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_chord(row.text), row.parsed) << '"' << row.text << '"';
}

TEST(KeyVocabulary, Labels) {
  struct Row {
    std::string bytes;
    const char* described;
  };
  const std::vector<Row> keys{
      {"\x1b[3;8~", "Ctrl+Alt+Shift+Delete"},
      {"\x03", "Ctrl+c"},
      {"\x1b[15~", "F5"},
      {" ", "Space"},
      {"[", "LBracket"},
      {"\x1b[Z", "Shift+BackTab"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"Q", "Shift+Q"},
  };
  for (const Row& row : keys) EXPECT_EQ(describe_key_event(decode_key(row.bytes)), row.described) << row.described;

  const std::vector<std::pair<std::string, std::string>> chords{
      {"ctrl+shift+y", "Ctrl+Shift+Y"}, {"shift+tab", "Shift+Tab"}, {"alt+shift+ctrl+x", "Ctrl+Shift+Alt+X"},
      {"1-9", "1-9"},                   {"  esc ", "Esc"},          {"page-up", "page-up"},
      {"return", "Enter"},              {"ctrl+f12", "Ctrl+F12"},   {"ctrl+slash", "Ctrl+/"},
      {"mediaplay", "Mediaplay"},       {"Shift+PageUp", "Shift+PageUp"},
  };
  for (const auto& [chord, shown] : chords) EXPECT_EQ(chord_display_label(chord), shown) << chord;
}

TEST(KeyVocabulary, SingleCharactersIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(chars_equal_ignore_ascii_case(U'A', U'a'));
  EXPECT_FALSE(chars_equal_ignore_ascii_case(U'\u00c9', U'\u00e9'));
  EXPECT_FALSE(chars_equal_ignore_ascii_case(U'[', U'{'));
}

}  // namespace
}  // namespace ow::cli::tui::command_help
