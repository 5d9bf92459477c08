#include "config/tui_keyboard.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

using Chords = std::span<const std::string_view>;

template <std::size_t N>
using ChordList = std::array<std::string_view, N>;

constexpr ChordList<2> kOpenHelp{"Ctrl+/", "F1"};
constexpr ChordList<1> kCtrlC{"Ctrl+C"}, kCtrlD{"Ctrl+D"}, kY{"Y"}, kN{"N"}, kEsc{"Esc"}, kEnter{"Enter"},
    kSpace{"Space"}, kTab{"Tab"}, kCtrlY{"Ctrl+Y"}, kCtrlF2{"Ctrl+F2"}, kCtrlF4{"Ctrl+F4"}, kCtrlG{"ctrl+g"},
    kCtrlUp{"ctrl+up"}, kLowerCtrlY{"ctrl+y"}, kCtrlShiftY{"ctrl+shift+y"}, kCtrlV{"ctrl+v"}, kCtrlAltV{"ctrl+alt+v"},
    kCtrlAltX{"ctrl+alt+x"}, kCtrlB{"ctrl+b"}, kCtrlR{"Ctrl+R"}, kShiftTab{"shift+tab"}, kCtrlShiftP{"ctrl+shift+p"},
    kOpenBracket{"["}, kCloseBracket{"]"}, kLowerEsc{"esc"}, kDigits{"1-9"}, kDelete{"Delete"}, kLowerCtrlR{"ctrl+r"};
constexpr ChordList<2> kLeftOrBracket{"Left", "["}, kRightOrBracket{"Right", "]"}, kSidebar{"Ctrl+Shift+B", "Ctrl+F1"},
    kSidebarJobs{"Ctrl+F3", "Ctrl+Shift+F3"}, kNewline{"Shift+Enter", "Alt+Enter"}, kTabOrEnter{"Tab", "Enter"},
    kPreviousQuestion{"Ctrl+Left", "Ctrl+Shift+Left"}, kNextQuestion{"Ctrl+Right", "Ctrl+Shift+Right"};

struct Command {
  std::string_view id;
  Chords chords;
};

// The configurable commands in table order.
constexpr std::array<Command, 48> kCommands{{
    {"open-help", kOpenHelp},
    {"end-session", kCtrlC},
    {"detach-session", kCtrlD},
    {"interrogative-yes", kY},
    {"interrogative-no", kN},
    {"interrogative-cancel", kEsc},
    {"interrogative-submit", kEnter},
    {"interrogative-next", kEnter},
    {"interrogative-toggle", kSpace},
    {"interrogative-edit-custom", kTab},
    {"interrogative-copy", kCtrlY},
    {"interrogative-monitor-mode-previous", kLeftOrBracket},
    {"interrogative-monitor-mode-next", kRightOrBracket},
    {"toggle-sidebar", kSidebar},
    {"toggle-sidebar-flags", kCtrlF2},
    {"toggle-sidebar-jobs", kSidebarJobs},
    {"toggle-sidebar-todos", kCtrlF4},
    {"submit-prompt", kEnter},
    {"insert-newline", kNewline},
    {"open-editor", kCtrlG},
    {"enter-navigation", kCtrlUp},
    {"copy-prompt", kLowerCtrlY},
    {"cut-prompt", kCtrlShiftY},
    {"local-paste", kCtrlV},
    {"paste-image", kCtrlAltV},
    {"pasted-image-remove", kCtrlAltX},
    {"send-to-background", kCtrlB},
    {"history-search", kCtrlR},
    {"prompt-facet-typeahead", kShiftTab},
    {"prompt-permission-typeahead", kCtrlShiftP},
    {"model-reasoning-previous", kOpenBracket},
    {"model-reasoning-next", kCloseBracket},
    {"copy-card", kLowerCtrlY},
    {"rewind-card", kCtrlR},
    {"exit-navigation", kLowerEsc},
    {"help-close", kEsc},
    {"palette-accept", kTabOrEnter},
    {"history-accept", kEnter},
    {"palette-cancel", kEsc},
    {"dialog-accept", kEnter},
    {"dialog-number", kDigits},
    {"dialog-close", kEsc},
    {"todo-viewer-delete", kDelete},
    {"todo-close", kEsc},
    {"license-close", kEsc},
    {"interrogative-previous-question-when-focused", kPreviousQuestion},
    {"interrogative-next-question-when-focused", kNextQuestion},
    {"session-picker-search", kLowerCtrlR},
}};

// The trimmed parts of a chord that holds `+` or `-`: on `+` when it has one, else on `-`.
std::vector<std::string_view> split_chord(std::string_view trimmed) {
  const char separator = trimmed.find('+') != std::string_view::npos ? '+' : '-';
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = trimmed.find(separator, from);
    parts.push_back(base::trim_unicode_whitespace(trimmed.substr(from, at - from)));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

bool has_separator(std::string_view chord) { return chord.find_first_of("+-") != std::string_view::npos; }

struct Modifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;
};

// Adds one modifier word; false for a word that names no modifier.
bool add_modifier(Modifiers& m, std::string_view word) {
  const std::string w = base::ascii_lowercase(word);
  if (w == "ctrl" || w == "control") {
    m.control = true;
  } else if (w == "shift") {
    m.shift = true;
  } else if (w == "alt" || w == "option" || w == "meta") {
    m.alt = true;
  } else {
    return false;
  }
  return true;
}

constexpr std::pair<std::string_view, std::string_view> kKeyAliases[] = {
    {"return", "enter"},  {"escape", "esc"},       {"page-up", "pageup"}, {"page-down", "pagedown"},
    {"space", " "},       {"plus", "+"},           {"minus", "-"},        {"dash", "-"},
    {"hyphen", "-"},      {"slash", "/"},          {"backslash", "\\"},  {"pipe", "|"},
    {"hash", "#"},        {"pound", "#"},          {"star", "*"},         {"asterisk", "*"},
    {"bang", "!"},        {"exclamation", "!"},    {"at", "@"},           {"lbracket", "["},
    {"leftbracket", "["}, {"rbracket", "]"},       {"rightbracket", "]"}, {"comma", ","},
    {"period", "."},      {"dot", "."},            {"equal", "="},        {"equals", "="},
};

constexpr std::string_view kKeyNames[] = {
    "enter", "esc", "tab", "backtab", "backspace", "delete", "insert", "up", "down", "left", "right", "home", "end",
    "pageup", "pagedown", "capslock", "scrolllock", "numlock", "printscreen", "pause", "keypadbegin",
    // media keys
    "play", "playpause", "reverse", "stop", "fastforward", "rewind", "tracknext", "trackprevious", "record",
    "lowervolume", "raisevolume", "mutevolume",
    // modifier keys pressed on their own
    "leftshift", "leftcontrol", "leftalt", "leftsuper", "lefthyper", "leftmeta", "rightshift", "rightcontrol",
    "rightalt", "rightsuper", "righthyper", "rightmeta", "isolevel3shift", "isolevel5shift"};

bool is_function_key(std::string_view k) {
  if (k.size() < 2 || k[0] != 'f') return false;
  for (char c : k.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_single_character(std::string_view k) {
  if (k.empty()) return false;
  const auto b = static_cast<unsigned char>(k[0]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return k.size() == n;
}

// One canonical spelling per key: lower case, aliases resolved; nothing for an unknown name.
std::optional<std::string> canonical_key(std::string_view key) {
  std::string k = base::ascii_lowercase(key);
  for (const auto& [alias, name] : kKeyAliases)
    if (k == alias) return std::string(name);
  if (is_single_character(k) || is_function_key(k)) return k;
  for (std::string_view name : kKeyNames)
    if (k == name) return k;
  return std::nullopt;
}

bool chord_matches(std::string_view chord, const KeyEvent& event) {
  const std::string_view trimmed = base::trim_unicode_whitespace(chord);
  // One character, or no separator: a lone key.
  const auto parts = trimmed.size() <= 1 || !has_separator(trimmed) ? std::vector{trimmed} : split_chord(trimmed);
  Modifiers m;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (!add_modifier(m, parts[i])) return false;
  const auto key = canonical_key(parts.back());
  const auto pressed = canonical_key(event.key);
  return key && pressed && *key == *pressed && m.control == event.control && m.shift == event.shift && m.alt == event.alt;
}

std::optional<Chords> effective_chords(std::string_view command_id, const TuiKeyboardConfig& keyboard,
                                       std::vector<std::string_view>& storage) {
  if (const auto* override_list = keyboard.binding_for(command_id)) {
    storage.assign(override_list->begin(), override_list->end());
    return Chords(storage);
  }
  return tui_configurable_command_default_chords(command_id);
}

}  // namespace

const std::vector<std::string>* TuiKeyboardConfig::binding_for(std::string_view command_id) const {
  auto it = commands.find(command_id);
  return it == commands.end() ? nullptr : &it->second.chords;
}

bool tui_command_is_configurable(std::string_view command_id) {
  return tui_configurable_command_default_chords(command_id).has_value();
}

std::optional<std::span<const std::string_view>> tui_configurable_command_default_chords(std::string_view command_id) {
  for (const Command& c : kCommands)
    if (c.id == command_id) return c.chords;
  return std::nullopt;
}

bool is_valid_chord_structure(std::string_view chord) {
  const std::string_view trimmed = base::trim_unicode_whitespace(chord);
  if (trimmed.empty()) return false;
  if (!has_separator(trimmed)) return true;
  const auto parts = split_chord(trimmed);
  Modifiers ignored;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    if (i + 1 < parts.size() && !add_modifier(ignored, parts[i])) return false;
  }
  return true;
}

std::expected<void, std::string> check_tui_keyboard_config(const TuiKeyboardConfig& keyboard) {
  for (const auto& [id, binding] : keyboard.commands)
    if (!tui_command_is_configurable(id)) return std::unexpected(fmt::format("unknown TUI keyboard command id at tui.keyboard.commands.{}", id));
  for (const auto& [id, binding] : keyboard.commands)
    for (const auto& chord : binding.chords)
      if (!is_valid_chord_structure(chord))
        return std::unexpected(fmt::format("tui.keyboard.commands.{}: unrecognized chord {}", id, core::debug_quote(chord)));
  return {};
}

bool key_event_matches_command(std::string_view command_id, const KeyEvent& event, const TuiKeyboardConfig& keyboard) {
  std::vector<std::string_view> storage;
  const auto chords = effective_chords(command_id, keyboard, storage);
  if (!chords) return false;
  for (std::string_view chord : *chords)
    if (chord_matches(chord, event)) return true;
  return false;
}

std::string first_key_label_for_command(std::string_view command_id, const TuiKeyboardConfig& keyboard,
                                        std::string_view fallback) {
  std::vector<std::string_view> storage;
  const auto chords = effective_chords(command_id, keyboard, storage);
  if (!chords || chords->empty()) return std::string(fallback);
  return std::string(chords->front());
}

}  // namespace ow::config
