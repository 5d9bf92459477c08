// What the terminal sends, decoded: keys (code, modifiers, press/repeat/release, lock and
// keypad state), mouse reports, bracketed pastes, window resizes and focus changes, and the
// replies to our own queries, which never count as input.
// No <expected> here: the decoder's fuzz target compiles this with clang 14.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ow::tui {

enum class KeyCodeKind : std::uint8_t {
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,
  Char,
  Null,
  Esc,
  CapsLock,
  ScrollLock,
  NumLock,
  PrintScreen,
  Pause,
  Menu,
  KeypadBegin,
  Media,
  Modifier,
};

enum class MediaKeyCode : std::uint8_t {
  Play,
  Pause,
  PlayPause,
  Reverse,
  Stop,
  FastForward,
  Rewind,
  TrackNext,
  TrackPrevious,
  Record,
  LowerVolume,
  RaiseVolume,
  MuteVolume,
};

enum class ModifierKeyCode : std::uint8_t {
  LeftShift,
  LeftControl,
  LeftAlt,
  LeftSuper,
  LeftHyper,
  LeftMeta,
  RightShift,
  RightControl,
  RightAlt,
  RightSuper,
  RightHyper,
  RightMeta,
  IsoLevel3Shift,
  IsoLevel5Shift,
};

// A key code; F, Char, Media and Modifier carry a value (the function key's number, the
// character, the media or modifier key).
class KeyCode {
 public:
  constexpr KeyCode(KeyCodeKind kind = KeyCodeKind::Null) noexcept : kind_(kind) {}  // NOLINT
  static constexpr KeyCode character(char32_t c) noexcept { return KeyCode(KeyCodeKind::Char, c); }
  static constexpr KeyCode function(std::uint8_t n) noexcept { return KeyCode(KeyCodeKind::F, n); }
  static constexpr KeyCode media(MediaKeyCode m) noexcept {
    return KeyCode(KeyCodeKind::Media, static_cast<char32_t>(m));
  }
  static constexpr KeyCode modifier(ModifierKeyCode m) noexcept {
    return KeyCode(KeyCodeKind::Modifier, static_cast<char32_t>(m));
  }

  constexpr KeyCodeKind kind() const noexcept { return kind_; }
  constexpr char32_t character() const noexcept { return value_; }
  constexpr std::uint8_t function_number() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr MediaKeyCode media_key() const noexcept { return static_cast<MediaKeyCode>(value_); }
  constexpr ModifierKeyCode modifier_key() const noexcept { return static_cast<ModifierKeyCode>(value_); }

  friend constexpr bool operator==(KeyCode, KeyCode) = default;

 private:
  constexpr KeyCode(KeyCodeKind kind, char32_t value) noexcept : kind_(kind), value_(value) {}
  KeyCodeKind kind_;
  char32_t value_ = 0;
};

// Bit sets with fixed values: chord matching and the input-debug view read the bits.
struct KeyModifiers {
  static constexpr std::uint8_t kNone = 0;
  static constexpr std::uint8_t kShift = 1;
  static constexpr std::uint8_t kCtrl = 2;
  static constexpr std::uint8_t kAlt = 4;
  static constexpr std::uint8_t kSuper = 8;
  static constexpr std::uint8_t kHyper = 16;
  static constexpr std::uint8_t kMeta = 32;
};

struct KeyEventState {
  static constexpr std::uint8_t kNone = 0;
  static constexpr std::uint8_t kKeypad = 1;
  static constexpr std::uint8_t kCapsLock = 2;
  static constexpr std::uint8_t kNumLock = 4;
};

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code;
  std::uint8_t modifiers = KeyModifiers::kNone;
  KeyEventKind kind = KeyEventKind::Press;
  std::uint8_t state = KeyEventState::kNone;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };

enum class MouseEventKind : std::uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };

struct MouseEvent {
  MouseEventKind kind = MouseEventKind::Moved;
  // Meaningful for Down, Up and Drag.
  MouseButton button = MouseButton::Left;
  // 0-based cells.
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  // Shift, Ctrl and Alt only.
  std::uint8_t modifiers = KeyModifiers::kNone;

  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// One bracketed paste, whatever number of reads it spanned; ill-formed UTF-8 became U+FFFD.
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

struct Resize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

struct FocusGained {
  friend bool operator==(FocusGained, FocusGained) = default;
};
struct FocusLost {
  friend bool operator==(FocusLost, FocusLost) = default;
};

struct Event {
  std::variant<KeyEvent, MouseEvent, Paste, Resize, FocusGained, FocusLost> value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Event&, const Event&) = default;
};

// Answers to queries the program sent; they are kept out of the event stream.
struct CursorPositionReply {
  std::uint16_t column = 0;  // 0-based
  std::uint16_t row = 0;
  friend bool operator==(const CursorPositionReply&, const CursorPositionReply&) = default;
};
struct KeyboardFlagsReply {
  std::uint32_t flags = 0;
  friend bool operator==(const KeyboardFlagsReply&, const KeyboardFlagsReply&) = default;
};
struct DeviceAttributesReply {
  std::string parameters;  // between "CSI ?" and "c"
  friend bool operator==(const DeviceAttributesReply&, const DeviceAttributesReply&) = default;
};
struct BackgroundColorReply {
  std::string color;  // after "OSC 11;", e.g. "rgb:0000/0000/0000"
  friend bool operator==(const BackgroundColorReply&, const BackgroundColorReply&) = default;
};

struct InternalReply {
  std::variant<CursorPositionReply, KeyboardFlagsReply, DeviceAttributesReply, BackgroundColorReply> value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const InternalReply&, const InternalReply&) = default;
};

// One line for tests and the demo: "key Char('y') ctrl+shift", "key F(3) release",
// "mouse down(left) 9,4", "paste \"a\\x1bb\"", "resize 100x30", "focus gained".
std::string to_string(const KeyCode& code);
std::string to_string(const Event& event);
std::string to_string(const InternalReply& reply);

}  // namespace ow::tui
