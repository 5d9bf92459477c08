#include "tui_kit/input_event.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace ow::tui {
namespace {

constexpr const char* kKindNames[] = {
    "Backspace", "Enter",    "Left",        "Right",      "Up",          "Down",  "Home",
    "End",       "PageUp",   "PageDown",    "Tab",        "BackTab",     "Delete", "Insert",
    "F",         "Char",     "Null",        "Esc",        "CapsLock",    "ScrollLock", "NumLock",
    "PrintScreen", "Pause",  "Menu",        "KeypadBegin", "Media",      "Modifier",
};

constexpr const char* kMediaNames[] = {
    "Play", "Pause", "PlayPause", "Reverse", "Stop", "FastForward", "Rewind",
    "TrackNext", "TrackPrevious", "Record", "LowerVolume", "RaiseVolume", "MuteVolume",
};

constexpr const char* kModifierKeyNames[] = {
    "LeftShift", "LeftControl", "LeftAlt", "LeftSuper", "LeftHyper", "LeftMeta", "RightShift",
    "RightControl", "RightAlt", "RightSuper", "RightHyper", "RightMeta", "IsoLevel3Shift", "IsoLevel5Shift",
};

void append_hex(std::string& out, const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

// Printable ASCII and valid text as they are; control bytes and DEL escaped.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      append_hex(out, "\\x%02x", byte);
    } else {
      out += c;
    }
  }
}

void append_modifiers(std::string& out, std::uint8_t bits) {
  static constexpr struct {
    std::uint8_t bit;
    const char* name;
  } kNames[] = {{KeyModifiers::kCtrl, "ctrl"},   {KeyModifiers::kShift, "shift"}, {KeyModifiers::kAlt, "alt"},
                {KeyModifiers::kSuper, "super"}, {KeyModifiers::kHyper, "hyper"}, {KeyModifiers::kMeta, "meta"}};
  bool first = true;
  for (const auto& m : kNames) {
    if ((bits & m.bit) == 0) continue;
    out += first ? " " : "+";
    out += m.name;
    first = false;
  }
}

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
  }
  return "?";
}

std::string mouse_to_string(const MouseEvent& m) {
  std::string out = "mouse ";
  switch (m.kind) {
    case MouseEventKind::Down: out += std::string("down(") + button_name(m.button) + ")"; break;
    case MouseEventKind::Up: out += std::string("up(") + button_name(m.button) + ")"; break;
    case MouseEventKind::Drag: out += std::string("drag(") + button_name(m.button) + ")"; break;
    case MouseEventKind::Moved: out += "moved"; break;
    case MouseEventKind::ScrollDown: out += "scroll-down"; break;
    case MouseEventKind::ScrollUp: out += "scroll-up"; break;
    case MouseEventKind::ScrollLeft: out += "scroll-left"; break;
    case MouseEventKind::ScrollRight: out += "scroll-right"; break;
  }
  out += " " + std::to_string(m.column) + "," + std::to_string(m.row);
  append_modifiers(out, m.modifiers);
  return out;
}

std::string key_to_string(const KeyEvent& key) {
  std::string out = "key " + to_string(key.code);
  append_modifiers(out, key.modifiers);
  if (key.kind == KeyEventKind::Repeat) out += " repeat";
  if (key.kind == KeyEventKind::Release) out += " release";
  if (key.state & KeyEventState::kKeypad) out += " keypad";
  if (key.state & KeyEventState::kCapsLock) out += " capslock";
  if (key.state & KeyEventState::kNumLock) out += " numlock";
  return out;
}

}  // namespace

std::string to_string(const KeyCode& code) {
  const auto kind = static_cast<std::size_t>(code.kind());
  std::string out = kind < std::size(kKindNames) ? kKindNames[kind] : "?";
  switch (code.kind()) {
    case KeyCodeKind::F: out += "(" + std::to_string(code.function_number()) + ")"; break;
    case KeyCodeKind::Char: {
      const char32_t c = code.character();
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        out += "(";
        append_hex(out, "U+%04X", static_cast<unsigned>(c));
        out += ")";
      } else {
        out += "('";
        base::append_utf8(out, c);
        out += "')";
      }
      break;
    }
    case KeyCodeKind::Media: {
      const auto m = static_cast<std::size_t>(code.media_key());
      out += std::string("(") + (m < std::size(kMediaNames) ? kMediaNames[m] : "?") + ")";
      break;
    }
    case KeyCodeKind::Modifier: {
      const auto m = static_cast<std::size_t>(code.modifier_key());
      out += std::string("(") + (m < std::size(kModifierKeyNames) ? kModifierKeyNames[m] : "?") + ")";
      break;
    }
    default: break;
  }
  return out;
}

std::string to_string(const Event& event) {
  if (const auto* key = event.get_if<KeyEvent>()) return key_to_string(*key);
  if (const auto* mouse = event.get_if<MouseEvent>()) return mouse_to_string(*mouse);
  if (const auto* paste = event.get_if<Paste>()) {
    std::string out = "paste \"";
    append_escaped(out, paste->text);
    return out + "\"";
  }
  if (const auto* resize = event.get_if<Resize>()) {
    return "resize " + std::to_string(resize->columns) + "x" + std::to_string(resize->rows);
  }
  if (event.get_if<FocusGained>() != nullptr) return "focus gained";
  return "focus lost";
}

std::string to_string(const InternalReply& reply) {
  if (const auto* cursor = reply.get_if<CursorPositionReply>()) {
    return "cursor " + std::to_string(cursor->column) + "," + std::to_string(cursor->row);
  }
  if (const auto* flags = reply.get_if<KeyboardFlagsReply>()) return "keyboard-flags " + std::to_string(flags->flags);
  if (const auto* da = reply.get_if<DeviceAttributesReply>()) {
    std::string out = "device-attributes \"";
    append_escaped(out, da->parameters);
    return out + "\"";
  }
  std::string out = "background \"";
  append_escaped(out, reply.get_if<BackgroundColorReply>()->color);
  return out + "\"";
}

}  // namespace ow::tui
