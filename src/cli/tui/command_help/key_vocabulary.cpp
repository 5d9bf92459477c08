#include "cli/tui/command_help/key_vocabulary.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cli/tui/command_help/catalog.hpp"
#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::command_help {

namespace {

using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyModifiers;
using ::ow::tui::MediaKeyCode;
using ::ow::tui::ModifierKeyCode;

constexpr std::uint8_t kChordModifiers = KeyModifiers::kShift | KeyModifiers::kCtrl | KeyModifiers::kAlt;

char32_t ascii_lower_code_point(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// The one code point `text` holds, or nothing when it holds none or several.
std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty() || !base::is_valid_utf8(text)) return std::nullopt;
  auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (len != text.size()) return std::nullopt;
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// "f5" -> 5 when the number fits in a byte.
std::optional<std::uint8_t> function_key_number(std::string_view lowered) {
  if (lowered.size() < 2 || lowered[0] != 'f') return std::nullopt;
  unsigned value = 0;
  auto digits = lowered.substr(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

struct NamedKey {
  std::string_view name;
  KeyCode code;
};

const std::vector<NamedKey>& named_keys() {
  static const std::vector<NamedKey> keys = [] {
    std::vector<NamedKey> k{
        {"enter", KeyCodeKind::Enter},         {"esc", KeyCodeKind::Esc},
        {"escape", KeyCodeKind::Esc},          {"tab", KeyCodeKind::Tab},
        {"backtab", KeyCodeKind::BackTab},     {"backspace", KeyCodeKind::Backspace},
        {"delete", KeyCodeKind::Delete},       {"insert", KeyCodeKind::Insert},
        {"up", KeyCodeKind::Up},               {"down", KeyCodeKind::Down},
        {"left", KeyCodeKind::Left},           {"right", KeyCodeKind::Right},
        {"home", KeyCodeKind::Home},           {"end", KeyCodeKind::End},
        {"pageup", KeyCodeKind::PageUp},       {"pagedown", KeyCodeKind::PageDown},
        {"null", KeyCodeKind::Null},           {"capslock", KeyCodeKind::CapsLock},
        {"scrolllock", KeyCodeKind::ScrollLock}, {"numlock", KeyCodeKind::NumLock},
        {"printscreen", KeyCodeKind::PrintScreen}, {"pause", KeyCodeKind::Pause},
        {"menu", KeyCodeKind::Menu},           {"keypadbegin", KeyCodeKind::KeypadBegin},
    };
    const std::pair<std::string_view, char32_t> chars[] = {
        {"space", U' '},        {"lbracket", U'['},       {"leftbracket", U'['},   {"rbracket", U']'},
        {"rightbracket", U']'}, {"lparen", U'('},         {"leftparen", U'('},     {"leftparenthesis", U'('},
        {"rparen", U')'},       {"rightparen", U')'},     {"rightparenthesis", U')'}, {"lbrace", U'{'},
        {"leftbrace", U'{'},    {"rbrace", U'}'},         {"rightbrace", U'}'},    {"lessthan", U'<'},
        {"greaterthan", U'>'},  {"slash", U'/'},          {"forwardslash", U'/'},  {"backslash", U'\\'},
        {"pipe", U'|'},         {"semicolon", U';'},      {"colon", U':'},         {"apostrophe", U'\''},
        {"singlequote", U'\''}, {"quote", U'"'},          {"doublequote", U'"'},   {"backtick", U'`'},
        {"grave", U'`'},        {"tilde", U'~'},          {"comma", U','},         {"period", U'.'},
        {"dot", U'.'},          {"question", U'?'},       {"questionmark", U'?'},  {"exclamation", U'!'},
        {"exclamationmark", U'!'}, {"bang", U'!'},        {"at", U'@'},            {"hash", U'#'},
        {"pound", U'#'},        {"dollar", U'$'},         {"percent", U'%'},       {"caret", U'^'},
        {"ampersand", U'&'},    {"asterisk", U'*'},       {"star", U'*'},          {"minus", U'-'},
        {"dash", U'-'},         {"hyphen", U'-'},         {"underscore", U'_'},    {"equal", U'='},
        {"equals", U'='},       {"plus", U'+'},
    };
    for (auto [name, c] : chars) k.push_back({name, KeyCode::character(c)});
    const std::pair<std::string_view, MediaKeyCode> media[] = {
        {"mediaplay", MediaKeyCode::Play},
        {"mediapause", MediaKeyCode::Pause},
        {"mediaplaypause", MediaKeyCode::PlayPause},
        {"mediareverse", MediaKeyCode::Reverse},
        {"mediastop", MediaKeyCode::Stop},
        {"mediafastforward", MediaKeyCode::FastForward},
        {"mediarewind", MediaKeyCode::Rewind},
        {"mediatracknext", MediaKeyCode::TrackNext},
        {"mediatrackprevious", MediaKeyCode::TrackPrevious},
        {"mediarecord", MediaKeyCode::Record},
        {"medialowervolume", MediaKeyCode::LowerVolume},
        {"mediaraisevolume", MediaKeyCode::RaiseVolume},
        {"mediamutevolume", MediaKeyCode::MuteVolume},
    };
    for (auto [name, m] : media) k.push_back({name, KeyCode::media(m)});
    const std::pair<std::string_view, ModifierKeyCode> mods[] = {
        {"leftshift", ModifierKeyCode::LeftShift},       {"leftcontrol", ModifierKeyCode::LeftControl},
        {"leftctrl", ModifierKeyCode::LeftControl},      {"leftalt", ModifierKeyCode::LeftAlt},
        {"leftoption", ModifierKeyCode::LeftAlt},        {"leftsuper", ModifierKeyCode::LeftSuper},
        {"leftcommand", ModifierKeyCode::LeftSuper},     {"leftwindows", ModifierKeyCode::LeftSuper},
        {"lefthyper", ModifierKeyCode::LeftHyper},       {"leftmeta", ModifierKeyCode::LeftMeta},
        {"rightshift", ModifierKeyCode::RightShift},     {"rightcontrol", ModifierKeyCode::RightControl},
        {"rightctrl", ModifierKeyCode::RightControl},    {"rightalt", ModifierKeyCode::RightAlt},
        {"rightoption", ModifierKeyCode::RightAlt},      {"rightsuper", ModifierKeyCode::RightSuper},
        {"rightcommand", ModifierKeyCode::RightSuper},   {"rightwindows", ModifierKeyCode::RightSuper},
        {"righthyper", ModifierKeyCode::RightHyper},     {"rightmeta", ModifierKeyCode::RightMeta},
        {"isolevel3shift", ModifierKeyCode::IsoLevel3Shift}, {"isolevel5shift", ModifierKeyCode::IsoLevel5Shift},
    };
    for (auto [name, m] : mods) k.push_back({name, KeyCode::modifier(m)});
    return k;
  }();
  return keys;
}

bool key_name_matches(std::string_view name, const KeyCode& code) {
  const std::string lowered = base::ascii_lowercase(name);
  for (const NamedKey& named : named_keys()) {
    if (named.name != lowered) continue;
    if (lowered == "tab") return code.kind() == KeyCodeKind::Tab || code.kind() == KeyCodeKind::BackTab;
    if (named.code.kind() == KeyCodeKind::Char) {
      return code.kind() == KeyCodeKind::Char && code.character() == named.code.character();
    }
    return named.code == code;
  }
  if (auto c = single_char(lowered)) {
    return code.kind() == KeyCodeKind::Char && chars_equal_ignore_ascii_case(code.character(), *c);
  }
  if (auto n = function_key_number(lowered)) return code.kind() == KeyCodeKind::F && code.function_number() == *n;
  return false;
}

std::string_view char_label(char32_t c) {
  switch (c) {
    case U' ': return "Space";
    case U'!': return "Exclamation";
    case U'"': return "Quote";
    case U'#': return "Hash";
    case U'$': return "Dollar";
    case U'%': return "Percent";
    case U'&': return "Ampersand";
    case U'\'': return "Apostrophe";
    case U'(': return "LParen";
    case U')': return "RParen";
    case U'*': return "Asterisk";
    case U'+': return "Plus";
    case U',': return "Comma";
    case U'-': return "Minus";
    case U'.': return "Period";
    case U'/': return "Slash";
    case U':': return "Colon";
    case U';': return "Semicolon";
    case U'<': return "LessThan";
    case U'=': return "Equal";
    case U'>': return "GreaterThan";
    case U'?': return "Question";
    case U'@': return "At";
    case U'[': return "LBracket";
    case U'\\': return "Backslash";
    case U']': return "RBracket";
    case U'^': return "Caret";
    case U'_': return "Underscore";
    case U'`': return "Backtick";
    case U'{': return "LBrace";
    case U'|': return "Pipe";
    case U'}': return "RBrace";
    case U'~': return "Tilde";
    default: return {};
  }
}

std::string key_label(const KeyCode& code) {
  static constexpr std::array<std::string_view, 13> kMedia{
      "MediaPlay",        "MediaPause",        "MediaPlayPause",     "MediaReverse", "MediaStop",
      "MediaFastForward", "MediaRewind",       "MediaTrackNext",     "MediaTrackPrevious", "MediaRecord",
      "MediaLowerVolume", "MediaRaiseVolume",  "MediaMuteVolume"};
  static constexpr std::array<std::string_view, 14> kModifier{
      "LeftShift",  "LeftControl",  "LeftAlt",  "LeftSuper",  "LeftHyper",  "LeftMeta",       "RightShift",
      "RightControl", "RightAlt",   "RightSuper", "RightHyper", "RightMeta", "IsoLevel3Shift", "IsoLevel5Shift"};
  switch (code.kind()) {
    case KeyCodeKind::Backspace: return "Backspace";
    case KeyCodeKind::Enter: return "Enter";
    case KeyCodeKind::Left: return "Left";
    case KeyCodeKind::Right: return "Right";
    case KeyCodeKind::Up: return "Up";
    case KeyCodeKind::Down: return "Down";
    case KeyCodeKind::Home: return "Home";
    case KeyCodeKind::End: return "End";
    case KeyCodeKind::PageUp: return "PageUp";
    case KeyCodeKind::PageDown: return "PageDown";
    case KeyCodeKind::Tab: return "Tab";
    case KeyCodeKind::BackTab: return "BackTab";
    case KeyCodeKind::Delete: return "Delete";
    case KeyCodeKind::Insert: return "Insert";
    case KeyCodeKind::F: return "F" + std::to_string(code.function_number());
    case KeyCodeKind::Null: return "Null";
    case KeyCodeKind::Esc: return "Esc";
    case KeyCodeKind::CapsLock: return "CapsLock";
    case KeyCodeKind::ScrollLock: return "ScrollLock";
    case KeyCodeKind::NumLock: return "NumLock";
    case KeyCodeKind::PrintScreen: return "PrintScreen";
    case KeyCodeKind::Pause: return "Pause";
    case KeyCodeKind::Menu: return "Menu";
    case KeyCodeKind::KeypadBegin: return "KeypadBegin";
    case KeyCodeKind::Media: {
      auto i = static_cast<std::size_t>(code.media_key());
      return i < kMedia.size() ? std::string(kMedia[i]) : std::string("Media");
    }
    case KeyCodeKind::Modifier: {
      auto i = static_cast<std::size_t>(code.modifier_key());
      return i < kModifier.size() ? std::string(kModifier[i]) : std::string("Modifier");
    }
    case KeyCodeKind::Char: {
      if (auto label = char_label(code.character()); !label.empty()) return std::string(label);
      std::string out;
      base::append_utf8(out, code.character());
      return out;
    }
  }
  return {};
}

std::string display_key_name(std::string_view name) {
  const std::string lowered = base::ascii_lowercase(name);
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kNames{
      {{"enter", "return"}, "Enter"},
      {{"esc", "escape"}, "Esc"},
      {{"tab"}, "Tab"},
      {{"backtab"}, "BackTab"},
      {{"backspace"}, "Backspace"},
      {{"delete"}, "Delete"},
      {{"insert"}, "Insert"},
      {{"up"}, "Up"},
      {{"down"}, "Down"},
      {{"left"}, "Left"},
      {{"right"}, "Right"},
      {{"home"}, "Home"},
      {{"end"}, "End"},
      {{"pageup", "page-up"}, "PageUp"},
      {{"pagedown", "page-down"}, "PageDown"},
      {{"space"}, "Space"},
      {{"plus"}, "Plus"},
      {{"minus", "dash", "hyphen"}, "Minus"},
      {{"slash", "forwardslash"}, "/"},
      {{"at"}, "@"},
      {{"lbracket", "leftbracket"}, "["},
      {{"rbracket", "rightbracket"}, "]"},
      {{"equal", "equals"}, "Equal"},
      {{"comma"}, ","},
      {{"period", "dot"}, "."},
  };
  for (const auto& [spellings, shown] : kNames) {
    for (std::string_view s : spellings) {
      if (s == lowered) return std::string(shown);
    }
  }
  if (function_key_number(lowered) || (lowered.size() > 1 && lowered[0] == 'f' &&
                                       lowered.find_first_not_of("0123456789", 1) == std::string::npos)) {
    return "F" + std::string(name.substr(1));
  }
  if (single_char(name)) {
    std::string out(name);
    if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  if (lowered.empty()) return lowered;
  std::string out = lowered;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::optional<std::uint8_t> modifier_word(std::string_view piece) {
  const std::string word = base::ascii_lowercase(base::trim_unicode_whitespace(piece));
  if (word == "ctrl" || word == "control") return KeyModifiers::kCtrl;
  if (word == "shift") return KeyModifiers::kShift;
  if (word == "alt" || word == "option" || word == "meta") return KeyModifiers::kAlt;
  return std::nullopt;
}

}  // namespace

bool chars_equal_ignore_ascii_case(char32_t a, char32_t b) { return ascii_lower_code_point(a) == ascii_lower_code_point(b); }

std::optional<ParsedChord> parse_chord(std::string_view chord) {
  const std::string_view text = base::trim_unicode_whitespace(chord);
  const bool has_plus = text.find('+') != std::string_view::npos;
  if (text.size() < 2 || (!has_plus && text.find('-') == std::string_view::npos)) {
    if (text.empty()) return std::nullopt;
    return ParsedChord{0, std::string(text)};
  }
  const char separator = has_plus ? '+' : '-';
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (!has_plus) {
    for (std::string_view piece : pieces) {
      if (piece.empty()) return std::nullopt;
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  ParsedChord parsed;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto bit = modifier_word(pieces[i]);
    if (!bit) return std::nullopt;
    parsed.modifiers |= *bit;
  }
  if (pieces.back().empty()) return std::nullopt;
  parsed.key = std::string(pieces.back());
  return parsed;
}

bool chord_matches_key(std::string_view chord, const KeyEvent& event) {
  auto parsed = parse_chord(chord);
  if (!parsed) return false;
  const std::uint8_t held = event.modifiers & kChordModifiers;
  if (parsed->modifiers != 0) {
    if (held != parsed->modifiers) return false;
  } else if (single_char(parsed->key)) {
    if ((held & (KeyModifiers::kCtrl | KeyModifiers::kAlt)) != 0) return false;
  } else if (held != 0) {
    return false;
  }
  return key_name_matches(parsed->key, event.code);
}

bool key_event_matches_command(std::string_view command_id, const KeyEvent& event,
                               const config::TuiKeyboardConfig& keyboard) {
  const TuiCommandAction* action = find_command_action(command_id);
  if (action == nullptr) return false;
  for (const ChordSpec& spec : action->chords) {
    // Slash texts and the typing placeholder are documentation only.
    if (spec.kind == ChordSpec::Kind::literal) {
      if (chord_matches_key(spec.text, event)) return true;
    } else if (spec.kind == ChordSpec::Kind::configurable) {
      if (const auto* configured = keyboard.binding_for(spec.text)) {
        for (const std::string& chord : *configured) {
          if (chord_matches_key(chord, event)) return true;
        }
      } else if (auto defaults = config::tui_configurable_command_default_chords(spec.text)) {
        for (std::string_view chord : *defaults) {
          if (chord_matches_key(chord, event)) return true;
        }
      }
    }
  }
  return false;
}

std::string first_key_label_for_command(std::string_view command_id, const config::TuiKeyboardConfig& keyboard,
                                        std::string_view fallback) {
  const TuiCommandAction* action = find_command_action(command_id);
  if (action == nullptr) return std::string(fallback);
  auto chords = command_chords(*action, keyboard);
  return chords.empty() ? std::string(fallback) : chords.front();
}

SubmitKey classify_submit_key(const KeyEvent& event, const config::TuiKeyboardConfig& keyboard) {
  if (key_event_matches_command("insert-newline", event, keyboard)) return SubmitKey::newline;
  if (key_event_matches_command("submit-prompt", event, keyboard)) return SubmitKey::submit;
  return SubmitKey::none;
}

std::string describe_key_event(const KeyEvent& event) {
  std::string out;
  if (event.modifiers & KeyModifiers::kCtrl) out += "Ctrl+";
  if (event.modifiers & KeyModifiers::kAlt) out += "Alt+";
  if (event.modifiers & KeyModifiers::kShift) out += "Shift+";
  return out + key_label(event.code);
}

std::string chord_display_label(std::string_view chord) {
  auto parsed = parse_chord(chord);
  if (!parsed) return std::string(base::trim_unicode_whitespace(chord));
  std::string out;
  if (parsed->modifiers & KeyModifiers::kCtrl) out += "Ctrl+";
  if (parsed->modifiers & KeyModifiers::kShift) out += "Shift+";
  if (parsed->modifiers & KeyModifiers::kAlt) out += "Alt+";
  return out + display_key_name(parsed->key);
}

}  // namespace ow::cli::tui::command_help
