#include "tui_kit/input_decoder.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent key(KeyCode code, std::uint8_t modifiers = KeyModifiers::kNone) { return KeyEvent{code, modifiers}; }

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The characters a key event may carry: no C0, DEL or C1 controls.
bool is_key_character(std::uint32_t c) { return is_scalar(c) && c >= 0x20 && (c < 0x7F || c > 0x9F); }

// The parameters of a CSI: fields separated by ';', each with sub-values separated by ':'.
struct Params {
  static constexpr std::size_t kFields = 8;
  static constexpr std::size_t kValues = 4;
  struct Field {
    std::array<std::uint32_t, kValues> values{};
    std::array<bool, kValues> present{};
    bool has(std::size_t i) const { return present[i]; }
    std::uint32_t get(std::size_t i, std::uint32_t fallback) const { return present[i] ? values[i] : fallback; }
  };
  std::array<Field, kFields> fields{};
  std::size_t count = 0;  // fields seen (an empty parameter list has none)
  bool ok = true;

  const Field* field(std::size_t i) const { return i < count && i < kFields ? &fields[i] : nullptr; }
};

Params parse_params(std::string_view text) {
  Params p;
  if (text.empty()) return p;
  std::size_t field = 0, value = 0;
  p.count = 1;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (field >= Params::kFields || value >= Params::kValues) continue;
      auto& f = p.fields[field];
      const std::uint64_t next = std::uint64_t{f.values[value]} * 10 + static_cast<unsigned>(c - '0');
      f.values[value] = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
      f.present[value] = true;
    } else if (c == ':') {
      ++value;
    } else if (c == ';') {
      ++field;
      value = 0;
      ++p.count;
    } else {
      p.ok = false;  // an intermediate byte or a misplaced private marker
      return p;
    }
  }
  return p;
}

struct ModifierField {
  std::uint8_t modifiers = KeyModifiers::kNone;
  std::uint8_t state = KeyEventState::kNone;
  KeyEventKind kind = KeyEventKind::Press;
};

// "m[:event]": m is 1 + a mask (shift 1, alt 2, ctrl 4, super 8, hyper 16, meta 32, caps lock
// 64, num lock 128). Alt and Ctrl are the other way round in our set.
ModifierField decode_modifier_field(const Params::Field* f) {
  ModifierField out;
  if (f == nullptr) return out;
  const std::uint32_t m = f->get(0, 1);
  const std::uint32_t mask = m >= 1 ? m - 1 : 0;
  if (mask & 1) out.modifiers |= KeyModifiers::kShift;
  if (mask & 2) out.modifiers |= KeyModifiers::kAlt;
  if (mask & 4) out.modifiers |= KeyModifiers::kCtrl;
  if (mask & 8) out.modifiers |= KeyModifiers::kSuper;
  if (mask & 16) out.modifiers |= KeyModifiers::kHyper;
  if (mask & 32) out.modifiers |= KeyModifiers::kMeta;
  if (mask & 64) out.state |= KeyEventState::kCapsLock;
  if (mask & 128) out.state |= KeyEventState::kNumLock;
  switch (f->get(1, 1)) {
    case 2: out.kind = KeyEventKind::Repeat; break;
    case 3: out.kind = KeyEventKind::Release; break;
    default: break;
  }
  return out;
}

std::uint16_t to_cell(std::uint32_t one_based) {
  if (one_based == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(one_based - 1, std::numeric_limits<std::uint16_t>::max()));
}

// "CSI n ~" keys.
std::optional<KeyCode> tilde_key(std::uint32_t n) {
  switch (n) {
    case 1:
    case 7: return KeyCodeKind::Home;
    case 2: return KeyCodeKind::Insert;
    case 3: return KeyCodeKind::Delete;
    case 4:
    case 8: return KeyCodeKind::End;
    case 5: return KeyCodeKind::PageUp;
    case 6: return KeyCodeKind::PageDown;
    default: break;
  }
  if (n >= 11 && n <= 15) return KeyCode::function(static_cast<std::uint8_t>(n - 10));
  if (n >= 17 && n <= 21) return KeyCode::function(static_cast<std::uint8_t>(n - 11));
  if (n >= 23 && n <= 26) return KeyCode::function(static_cast<std::uint8_t>(n - 12));
  if (n >= 28 && n <= 29) return KeyCode::function(static_cast<std::uint8_t>(n - 13));
  if (n >= 31 && n <= 34) return KeyCode::function(static_cast<std::uint8_t>(n - 14));
  return std::nullopt;
}

// The kitty protocol's private-use key codes; keypad keys also set the KEYPAD state.
std::optional<KeyCode> functional_key(std::uint32_t code, std::uint8_t& state) {
  static constexpr KeyCodeKind kLocks[] = {KeyCodeKind::CapsLock,    KeyCodeKind::ScrollLock, KeyCodeKind::NumLock,
                                           KeyCodeKind::PrintScreen, KeyCodeKind::Pause,      KeyCodeKind::Menu};
  if (code >= 57358 && code <= 57363) return kLocks[code - 57358];
  if (code >= 57376 && code <= 57398) return KeyCode::function(static_cast<std::uint8_t>(13 + code - 57376));
  if (code >= 57399 && code <= 57427) {
    static constexpr std::string_view kKeypadChars = "0123456789./*-+";
    static constexpr KeyCode kKeypadKeys[] = {
        KeyCodeKind::Enter,     KeyCode::character('='), KeyCode::character(','), KeyCodeKind::Left,
        KeyCodeKind::Right,     KeyCodeKind::Up,         KeyCodeKind::Down,       KeyCodeKind::PageUp,
        KeyCodeKind::PageDown,  KeyCodeKind::Home,       KeyCodeKind::End,        KeyCodeKind::Insert,
        KeyCodeKind::Delete,    KeyCodeKind::KeypadBegin,
    };
    state |= KeyEventState::kKeypad;
    const std::uint32_t i = code - 57399;
    if (i < kKeypadChars.size()) return KeyCode::character(static_cast<unsigned char>(kKeypadChars[i]));
    return kKeypadKeys[i - kKeypadChars.size()];
  }
  if (code >= 57428 && code <= 57440) return KeyCode::media(static_cast<MediaKeyCode>(code - 57428));
  if (code >= 57441 && code <= 57454) return KeyCode::modifier(static_cast<ModifierKeyCode>(code - 57441));
  return std::nullopt;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, bool more_available) {
  // A string whose last byte so far was ESC: ST ends it, anything else abandons it and the ESC
  // starts afresh.
  if (mode_ == Mode::String && string_escape_ && !bytes.empty()) {
    string_escape_ = false;
    if (bytes.front() == '\\') {
      end_string();
      bytes.remove_prefix(1);
    } else {
      mode_ = Mode::Ground;
      string_prefix_.clear();
      carry_.assign(1, kEsc);
    }
  }
  std::string joined;
  std::string_view input = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    input = joined;
  }
  std::size_t pos = 0;
  while (pos < input.size()) {
    switch (mode_) {
      case Mode::Ground: pos = feed_ground(input, pos); break;
      case Mode::Paste: pos = feed_paste(input, pos); break;
      case Mode::String: pos = feed_string(input, pos); break;
      case Mode::SkipCsi: pos = feed_skip_csi(input, pos); break;
    }
  }
  if (!more_available) finish_read();
}

std::optional<Event> InputDecoder::next() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<InternalReply> InputDecoder::next_reply() {
  if (replies_.empty()) return std::nullopt;
  InternalReply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

std::size_t InputDecoder::feed_ground(std::string_view input, std::size_t pos) {
  while (pos < input.size() && mode_ == Mode::Ground) {
    const Step step = decode_one(input.substr(pos));
    if (step.kind == Step::Incomplete) {
      carry_.assign(input.substr(pos));
      return input.size();
    }
    pos += step.consumed;
  }
  return pos;
}

// The end of a read that did not fill its buffer: an ESC with nothing after it is the Esc key,
// and ESC with a string introducer or 'O' and nothing after it is that key with Alt.
void InputDecoder::finish_read() {
  if (mode_ != Mode::Ground || carry_.empty() || carry_.front() != kEsc) return;
  if (carry_.size() == 1) {
    push_key(key(KeyCodeKind::Esc));
    carry_.clear();
    return;
  }
  if (carry_.size() == 2 && std::string_view("]P_^XO").find(carry_[1]) != std::string_view::npos) {
    const std::string held = std::move(carry_);
    carry_.clear();
    decode_plain_key(held, 1, true);
  }
}

InputDecoder::Step InputDecoder::decode_one(std::string_view s) {
  if (s.front() == kEsc) return decode_escape(s);
  return decode_plain_key(s, 0, false);
}

InputDecoder::Step InputDecoder::decode_escape(std::string_view s) {
  if (s.size() == 1) return {Step::Incomplete};
  switch (s[1]) {
    case '[': return decode_csi(s);
    case 'O': {
      if (s.size() == 2) return {Step::Incomplete};
      const char f = s[2];
      KeyCode code;
      switch (f) {
        case 'A': code = KeyCodeKind::Up; break;
        case 'B': code = KeyCodeKind::Down; break;
        case 'C': code = KeyCodeKind::Right; break;
        case 'D': code = KeyCodeKind::Left; break;
        case 'H': code = KeyCodeKind::Home; break;
        case 'F': code = KeyCodeKind::End; break;
        case 'P': code = KeyCode::function(1); break;
        case 'Q': code = KeyCode::function(2); break;
        case 'R': code = KeyCode::function(3); break;
        case 'S': code = KeyCode::function(4); break;
        default:
          // An unknown SS3 key is dropped; a byte that cannot end one starts afresh.
          if (f >= 0x20 && f <= 0x7E) return {Step::Done, 3};
          return {Step::Done, 2};
      }
      push_key(key(code));
      return {Step::Done, 3};
    }
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      // With nothing after it in this read it may still be Alt and that key (finish_read).
      if (s.size() == 2) return {Step::Incomplete};
      start_string(s[1] == ']' ? StringKind::Osc : StringKind::Other);
      return {Step::Done, 2};
    case kEsc:
      push_key(key(KeyCodeKind::Esc));
      return {Step::Done, 1};
    default: return decode_plain_key(s, 1, true);
  }
}

InputDecoder::Step InputDecoder::decode_plain_key(std::string_view s, std::size_t offset, bool alt) {
  const auto b = static_cast<unsigned char>(s[offset]);
  KeyEvent k;
  std::size_t length = 1;
  if (b == '\r') {
    k = key(KeyCodeKind::Enter);
  } else if (b == '\t') {
    k = key(KeyCodeKind::Tab);
  } else if (b == 0x7F) {
    k = key(KeyCodeKind::Backspace);
  } else if (b == 0x00) {
    k = key(KeyCode::character(' '), KeyModifiers::kCtrl);
  } else if (b >= 0x01 && b <= 0x1A) {
    k = key(KeyCode::character(U'a' + (b - 0x01)), KeyModifiers::kCtrl);
  } else if (b >= 0x1C && b <= 0x1F) {
    k = key(KeyCode::character(U'4' + (b - 0x1C)), KeyModifiers::kCtrl);
  } else if (b < 0x80) {
    k = key(KeyCode::character(b), is_upper(b) ? KeyModifiers::kShift : KeyModifiers::kNone);
  } else {
    const DecodedChar dc = decode_char(s, offset);
    length = dc.length;
    if (!dc.valid) {
      // Cut short by the end of the read: wait for the rest. Ill-formed: no event.
      if (offset + dc.length == s.size() && b >= 0xC2 && b <= 0xF4) return {Step::Incomplete};
      return {Step::Done, offset + length};
    }
    k = key(KeyCode::character(dc.code_point), is_upper(dc.code_point) ? KeyModifiers::kShift : KeyModifiers::kNone);
  }
  if (alt) k.modifiers |= KeyModifiers::kAlt;
  push_key(k);
  return {Step::Done, offset + length};
}

InputDecoder::Step InputDecoder::decode_csi(std::string_view s) {
  if (s.size() == 2) return {Step::Incomplete};
  if (s[2] == 'M') {
    // X10 mouse: three raw bytes, each 32 + a value.
    for (std::size_t i = 3; i < 6; ++i) {
      if (i >= s.size()) return {Step::Incomplete};
      if (static_cast<unsigned char>(s[i]) < 0x20) return {Step::Done, i};
    }
    const auto raw = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])) - 32; };
    dispatch_mouse(raw(3), raw(4), raw(5), false, false);
    return {Step::Done, 6};
  }
  for (std::size_t i = 2;; ++i) {
    if (i >= s.size()) return {Step::Incomplete};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c <= 0x3F) {
      if (i + 1 - 2 > kMaxCsiBytes) {
        mode_ = Mode::SkipCsi;
        return {Step::Done, i + 1};
      }
      continue;
    }
    if (c >= 0x40 && c <= 0x7E) {
      dispatch_csi(s.substr(2, i - 2), static_cast<char>(c));
      return {Step::Done, i + 1};
    }
    // A control byte, ESC, DEL or a non-ASCII byte cannot continue it: drop what came so far.
    return {Step::Done, i};
  }
}

std::size_t InputDecoder::feed_skip_csi(std::string_view input, std::size_t pos) {
  for (; pos < input.size(); ++pos) {
    const auto c = static_cast<unsigned char>(input[pos]);
    if (c >= 0x20 && c <= 0x3F) continue;
    mode_ = Mode::Ground;
    return (c >= 0x40 && c <= 0x7E) ? pos + 1 : pos;
  }
  return pos;
}

void InputDecoder::dispatch_csi(std::string_view params, char final_byte) {
  if (!params.empty()) {
    const char marker = params.front();
    if (marker == '<') {
      if (final_byte != 'M' && final_byte != 'm') return;
      const Params p = parse_params(params.substr(1));
      if (!p.ok || p.count != 3) return;
      for (std::size_t i = 0; i < 3; ++i) {
        if (!p.fields[i].has(0)) return;
      }
      dispatch_mouse(p.fields[0].values[0], p.fields[1].values[0], p.fields[2].values[0], final_byte == 'm', true);
      return;
    }
    if (marker == '?') return dispatch_private_csi(params.substr(1), final_byte);
    if (marker == '=' || marker == '>') return;
  }
  switch (final_byte) {
    case '~': return dispatch_tilde(params);
    case 'u': return dispatch_csi_u(params);
    case 'R': return dispatch_cursor_or_f3(params);
    case 'M': {
      // urxvt mouse: decimal 32 + button, column and row.
      const Params p = parse_params(params);
      if (!p.ok || p.count != 3 || !p.fields[0].has(0) || !p.fields[1].has(0) || !p.fields[2].has(0)) return;
      if (p.fields[0].values[0] < 32) return;
      dispatch_mouse(p.fields[0].values[0] - 32, p.fields[1].values[0], p.fields[2].values[0], false, false);
      return;
    }
    case 'I':
      if (params.empty()) push_event(Event{FocusGained{}});
      return;
    case 'O':
      if (params.empty()) push_event(Event{FocusLost{}});
      return;
    default: return dispatch_key_csi(params, final_byte);
  }
}

void InputDecoder::dispatch_private_csi(std::string_view params, char final_byte) {
  const Params p = parse_params(params);
  if (!p.ok) return;
  if (final_byte == 'u') {
    push_reply(InternalReply{KeyboardFlagsReply{p.count > 0 ? p.fields[0].get(0, 0) : 0}});
  } else if (final_byte == 'c') {
    push_reply(InternalReply{DeviceAttributesReply{std::string(params)}});
  }
}

// Letters with an optional "1;m": arrows, Home, End, keypad begin, F1, F2, F4, BackTab.
void InputDecoder::dispatch_key_csi(std::string_view params, char final_byte) {
  KeyCode code;
  std::uint8_t extra = KeyModifiers::kNone;
  switch (final_byte) {
    case 'A': code = KeyCodeKind::Up; break;
    case 'B': code = KeyCodeKind::Down; break;
    case 'C': code = KeyCodeKind::Right; break;
    case 'D': code = KeyCodeKind::Left; break;
    case 'H': code = KeyCodeKind::Home; break;
    case 'F': code = KeyCodeKind::End; break;
    case 'E': code = KeyCodeKind::KeypadBegin; break;
    case 'P': code = KeyCode::function(1); break;
    case 'Q': code = KeyCode::function(2); break;
    case 'S': code = KeyCode::function(4); break;
    case 'Z':
      code = KeyCodeKind::BackTab;
      extra = KeyModifiers::kShift;
      break;
    default: return;  // a complete CSI we do not know
  }
  const Params p = parse_params(params);
  if (!p.ok || p.count > 2) return;
  const ModifierField m = decode_modifier_field(p.field(1));
  push_key(KeyEvent{code, static_cast<std::uint8_t>(m.modifiers | extra), m.kind, m.state});
}

void InputDecoder::dispatch_tilde(std::string_view params) {
  const Params p = parse_params(params);
  if (!p.ok || p.count == 0 || p.count > 2 || !p.fields[0].has(0)) return;
  const std::uint32_t n = p.fields[0].values[0];
  if (n == 200 && p.count == 1) {
    mode_ = Mode::Paste;
    paste_.clear();
    return;
  }
  const ModifierField m = decode_modifier_field(p.field(1));
  std::uint8_t state = m.state;
  std::optional<KeyCode> code = n >= 57344 ? functional_key(n, state) : tilde_key(n);
  if (!code) return;  // 201 without a paste, and numbers no key has
  push_key(KeyEvent{*code, m.modifiers, m.kind, state});
}

// "code[:shifted[:base]];m[:event][;text]u".
void InputDecoder::dispatch_csi_u(std::string_view params) {
  const Params p = parse_params(params);
  if (!p.ok || p.count == 0 || !p.fields[0].has(0)) return;
  const Params::Field& keys = p.fields[0];
  const std::uint32_t code = keys.values[0];
  const ModifierField m = decode_modifier_field(p.field(1));
  std::uint8_t state = m.state;
  std::uint8_t modifiers = m.modifiers;
  KeyCode out;
  switch (code) {
    case 9: out = (modifiers & KeyModifiers::kShift) ? KeyCodeKind::BackTab : KeyCodeKind::Tab; break;
    case 13: out = KeyCodeKind::Enter; break;
    case 27: out = KeyCodeKind::Esc; break;
    case 8:
    case 127: out = KeyCodeKind::Backspace; break;
    default:
      if (std::optional<KeyCode> functional = functional_key(code, state)) {
        out = *functional;
      } else if (code >= 0xE000 && code <= 0xF8FF) {
        return;  // a private-use key we have no name for
      } else if (!is_key_character(code)) {
        return;
      } else {
        out = KeyCode::character(code);
        // Deliberately unlike the usual decoding, which drops SHIFT here: with the shifted
        // character reported, SHIFT stays, so ctrl+shift+y matches whether the terminal
        // reports the key as y or as Y.
        if ((modifiers & KeyModifiers::kShift) && keys.has(1) && is_key_character(keys.values[1])) {
          out = KeyCode::character(keys.values[1]);
        }
      }
  }
  push_key(KeyEvent{out, modifiers, m.kind, state});
}

// "CSI row;col R" is a cursor report when one was asked for; otherwise "CSI 1;m R" is F3 with
// modifiers (legacy terminals send Ctrl+Shift+F3 that way) and any other is dropped.
void InputDecoder::dispatch_cursor_or_f3(std::string_view params) {
  const Params p = parse_params(params);
  if (!p.ok) return;
  if (cursor_reports_expected_ > 0 && p.count == 2 && p.fields[0].has(0) && p.fields[1].has(0)) {
    --cursor_reports_expected_;
    push_reply(InternalReply{CursorPositionReply{to_cell(p.fields[1].values[0]), to_cell(p.fields[0].values[0])}});
    return;
  }
  if (p.count == 0) {
    push_key(key(KeyCode::function(3)));
    return;
  }
  if (p.count == 2 && p.fields[0].get(0, 1) == 1) {
    const ModifierField m = decode_modifier_field(p.field(1));
    push_key(KeyEvent{KeyCode::function(3), m.modifiers, m.kind, m.state});
  }
}

// The button code: low two bits plus the 64/128 extension, +32 for motion, +4 Shift, +8 Alt,
// +16 Ctrl. Coordinates arrive 1-based.
void InputDecoder::dispatch_mouse(unsigned cb, unsigned x, unsigned y, bool release, bool sgr) {
  const unsigned button = (cb & 0x03) | ((cb & 0xC0) >> 4);
  const bool motion = (cb & 0x20) != 0;
  MouseEvent m;
  m.column = to_cell(x);
  m.row = to_cell(y);
  if (cb & 4) m.modifiers |= KeyModifiers::kShift;
  if (cb & 8) m.modifiers |= KeyModifiers::kAlt;
  if (cb & 16) m.modifiers |= KeyModifiers::kCtrl;
  static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right};
  if (button <= 2) {
    m.kind = motion ? MouseEventKind::Drag : MouseEventKind::Down;
    m.button = kButtons[button];
  } else if (button == 3) {
    // Without SGR a release names no button.
    m.kind = motion ? MouseEventKind::Moved : MouseEventKind::Up;
  } else if (motion && (button == 4 || button == 5)) {
    m.kind = MouseEventKind::Moved;
  } else if (!motion && button >= 4 && button <= 7) {
    static constexpr MouseEventKind kWheels[] = {MouseEventKind::ScrollUp, MouseEventKind::ScrollDown,
                                                 MouseEventKind::ScrollLeft, MouseEventKind::ScrollRight};
    m.kind = kWheels[button - 4];
  } else {
    return;  // extra buttons 8-11 and other codes
  }
  if (sgr && release && m.kind == MouseEventKind::Down) m.kind = MouseEventKind::Up;
  push_event(Event{m});
}

std::size_t InputDecoder::feed_paste(std::string_view input, std::size_t pos) {
  const std::string_view rest = input.substr(pos);
  const auto finish = [this] {
    push_event(Event{Paste{base::utf8_lossy(paste_)}});
    paste_ = std::string();
    mode_ = Mode::Ground;
  };
  // The end marker may have begun in the previous read.
  if (!paste_.empty()) {
    const std::size_t keep = std::min(paste_.size(), kPasteEnd.size() - 1);
    std::string boundary = paste_.substr(paste_.size() - keep);
    boundary.append(rest.substr(0, kPasteEnd.size() - 1));
    const std::size_t at = boundary.find(kPasteEnd);
    if (at != std::string::npos && at < keep) {
      paste_.resize(paste_.size() - keep + at);
      finish();
      return pos + (at + kPasteEnd.size() - keep);
    }
  }
  const std::size_t at = rest.find(kPasteEnd);
  if (at == std::string_view::npos) {
    paste_.append(rest);
    return input.size();
  }
  paste_.append(rest.substr(0, at));
  finish();
  return pos + at + kPasteEnd.size();
}

void InputDecoder::start_string(StringKind kind) {
  mode_ = Mode::String;
  string_kind_ = kind;
  string_prefix_.clear();
  string_length_ = 0;
  string_escape_ = false;
}

void InputDecoder::end_string() {
  constexpr std::string_view kBackground = "11;";
  if (string_kind_ == StringKind::Osc && string_length_ <= kMaxStringPrefix &&
      std::string_view(string_prefix_).starts_with(kBackground)) {
    push_reply(InternalReply{BackgroundColorReply{string_prefix_.substr(kBackground.size())}});
  }
  mode_ = Mode::Ground;
  string_prefix_ = std::string();
  string_length_ = 0;
  string_escape_ = false;
}

// Read to BEL or ST and dropped (an OSC 11 reply excepted); CAN or SUB cancel it, another ESC
// abandons it and starts afresh.
std::size_t InputDecoder::feed_string(std::string_view input, std::size_t pos) {
  for (std::size_t i = pos; i < input.size(); ++i) {
    if (string_length_ >= kMaxStringBytes) {
      mode_ = Mode::Ground;
      string_prefix_ = std::string();
      return i;
    }
    const char c = input[i];
    if (c == '\x07') {
      end_string();
      return i + 1;
    }
    if (c == kEsc) {
      if (i + 1 == input.size()) {
        string_escape_ = true;
        ++string_length_;
        return input.size();
      }
      if (input[i + 1] == '\\') {
        end_string();
        return i + 2;
      }
      mode_ = Mode::Ground;
      string_prefix_ = std::string();
      return i;
    }
    if (c == '\x18' || c == '\x1a') {
      mode_ = Mode::Ground;
      string_prefix_ = std::string();
      return i + 1;
    }
    if (string_kind_ == StringKind::Osc && string_prefix_.size() < kMaxStringPrefix) string_prefix_ += c;
    ++string_length_;
  }
  return input.size();
}

}  // namespace ow::tui
