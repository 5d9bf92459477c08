#include "tui_kit/input_decoder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ow::tui {

void PrintTo(const Event& event, std::ostream* os) { *os << to_string(event); }
void PrintTo(const InternalReply& reply, std::ostream* os) { *os << to_string(reply); }
}  // namespace ow::tui

namespace ow::tui::input_decoder_test {

namespace {

constexpr std::uint8_t kShift = KeyModifiers::kShift;
constexpr std::uint8_t kCtrl = KeyModifiers::kCtrl;
constexpr std::uint8_t kAlt = KeyModifiers::kAlt;

Event key(KeyCode code, std::uint8_t modifiers = 0, KeyEventKind kind = KeyEventKind::Press, std::uint8_t state = 0) {
  return Event{KeyEvent{code, modifiers, kind, state}};
}
Event ch(char32_t c, std::uint8_t modifiers = 0) { return key(KeyCode::character(c), modifiers); }
Event fkey(std::uint8_t n, std::uint8_t modifiers = 0) { return key(KeyCode::function(n), modifiers); }
Event mouse(MouseEventKind kind, MouseButton button, std::uint16_t column, std::uint16_t row, std::uint8_t modifiers = 0) {
  return Event{MouseEvent{kind, button, column, row, modifiers}};
}
Event mouse(MouseEventKind kind, std::uint16_t column, std::uint16_t row) {
  return mouse(kind, MouseButton::Left, column, row);
}
Event paste(std::string text) { return Event{Paste{std::move(text)}}; }

struct Decoded {
  std::vector<Event> events;
  std::vector<InternalReply> replies;
};

Decoded drain(InputDecoder& decoder) {
  Decoded out;
  while (auto e = decoder.next()) out.events.push_back(*e);
  while (auto r = decoder.next_reply()) out.replies.push_back(*r);
  return out;
}

Decoded decode(std::string_view bytes, bool more_available = false, bool cursor_report_expected = false) {
  InputDecoder decoder;
  if (cursor_report_expected) decoder.expect_cursor_report();
  decoder.feed(bytes, more_available);
  return drain(decoder);
}

// Fed in reads ending at `cuts`, every read but the last with more_available.
Decoded decode_split(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  InputDecoder decoder;
  std::size_t from = 0;
  Decoded out;
  const auto take = [&] {
    Decoded part = drain(decoder);
    out.events.insert(out.events.end(), part.events.begin(), part.events.end());
    out.replies.insert(out.replies.end(), part.replies.begin(), part.replies.end());
  };
  for (const std::size_t cut : cuts) {
    decoder.feed(bytes.substr(from, cut - from), true);
    take();
    from = cut;
  }
  decoder.feed(bytes.substr(from), false);
  take();
  return out;
}

struct Row {
  const char* name;
  std::string bytes;
  std::vector<Event> events;
  std::vector<InternalReply> replies = {};
  bool more_available = false;
  bool cursor_report_expected = false;
};

std::string s(const char* bytes, std::size_t n) { return std::string(bytes, n); }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Legacy bytes.
      {"CR is Enter", "\r", {key(KeyCodeKind::Enter)}},
      {"TAB is Tab", "\t", {key(KeyCodeKind::Tab)}},
      {"DEL is Backspace", "\x7f", {key(KeyCodeKind::Backspace)}},
      {"0x01 is Ctrl+a", "\x01", {ch('a', kCtrl)}},
      {"0x1A is Ctrl+z", "\x1a", {ch('z', kCtrl)}},
      {"0x08 is Ctrl+h, not Backspace", "\x08", {ch('h', kCtrl)}},
      {"0x0A in raw mode is Ctrl+j", "\n", {ch('j', kCtrl)}},
      {"0x1C to 0x1F are Ctrl+4 to Ctrl+7", "\x1c\x1f", {ch('4', kCtrl), ch('7', kCtrl)}},
      {"NUL is Ctrl+Space", s("\0", 1), {ch(' ', kCtrl)}},
      {"a lower-case letter", "y", {ch('y')}},
      {"an upper-case letter carries Shift", "Y", {ch('Y', kShift)}},
      {"UTF-8 characters, upper case with Shift", "é中É🙂", {ch(U'é'), ch(U'中'), ch(U'É', kShift), ch(U'🙂')}},
      {"a lone ESC ending a read that was not full is Esc", "\x1b", {key(KeyCodeKind::Esc)}},
      {"a lone ESC ending a full read waits", "\x1b", {}, {}, true},
      {"ESC before a key adds Alt", "\x1bx", {ch('x', kAlt)}},
      {"Alt+Enter", "\x1b\r", {key(KeyCodeKind::Enter, kAlt)}},
      {"Ctrl+Alt+a", "\x1b\x01", {ch('a', kCtrl | kAlt)}},
      {"Alt on a UTF-8 character", "\x1b\xc3\xa9", {ch(U'é', kAlt)}},
      {"ESC ESC is two Esc keys", "\x1b\x1b", {key(KeyCodeKind::Esc), key(KeyCodeKind::Esc)}},
      {"ESC ] with nothing after it is Alt+]", "\x1b]", {ch(']', kAlt)}},
      {"ESC P with nothing after it is Alt+Shift+P", "\x1bP", {ch('P', kShift | kAlt)}},
      {"ESC O with nothing after it is Alt+Shift+O", "\x1bO", {ch('O', kShift | kAlt)}},
      {"ESC ] ending a full read waits", "\x1b]", {}, {}, true},
      // SS3.
      {"SS3 arrows, Home, End", "\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF",
       {key(KeyCodeKind::Up), key(KeyCodeKind::Down), key(KeyCodeKind::Right), key(KeyCodeKind::Left),
        key(KeyCodeKind::Home), key(KeyCodeKind::End)}},
      {"SS3 F1 to F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {fkey(1), fkey(2), fkey(3), fkey(4)}},
      {"an unknown SS3 key is dropped", "\x1bOxa", {ch('a')}},
      {"SS3 cut by a control byte", "\x1bO\x01", {ch('a', kCtrl)}},
      // CSI keys and the modifier parameter: 1 + shift 1, alt 2, ctrl 4, super 8, hyper 16, meta 32.
      {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCodeKind::Up), key(KeyCodeKind::Down), key(KeyCodeKind::Right), key(KeyCodeKind::Left)}},
      {"CSI Home and End", "\x1b[H\x1b[F", {key(KeyCodeKind::Home), key(KeyCodeKind::End)}},
      {"m=2 is Shift", "\x1b[1;2C", {key(KeyCodeKind::Right, kShift)}},
      {"m=3 is Alt (bit 4 in our set)", "\x1b[1;3A", {key(KeyCodeKind::Up, kAlt)}},
      {"m=5 is Ctrl (bit 2 in our set)", "\x1b[1;5A", {key(KeyCodeKind::Up, kCtrl)}},
      {"m=7 is Ctrl+Alt", "\x1b[1;7H", {key(KeyCodeKind::Home, kCtrl | kAlt)}},
      {"m=9 is Super", "\x1b[1;9D", {key(KeyCodeKind::Left, KeyModifiers::kSuper)}},
      {"m=17 is Hyper", "\x1b[1;17B", {key(KeyCodeKind::Down, KeyModifiers::kHyper)}},
      {"m=33 is Meta", "\x1b[1;33F", {key(KeyCodeKind::End, KeyModifiers::kMeta)}},
      {"m=65 and 129 are the lock states", "\x1b[1;65A\x1b[1;129A",
       {key(KeyCodeKind::Up, 0, KeyEventKind::Press, KeyEventState::kCapsLock),
        key(KeyCodeKind::Up, 0, KeyEventKind::Press, KeyEventState::kNumLock)}},
      {"n~ Home, Insert, Delete, End", "\x1b[1~\x1b[7~\x1b[2~\x1b[3~\x1b[4~\x1b[8~",
       {key(KeyCodeKind::Home), key(KeyCodeKind::Home), key(KeyCodeKind::Insert), key(KeyCodeKind::Delete),
        key(KeyCodeKind::End), key(KeyCodeKind::End)}},
      {"n~ PageUp, PageDown with modifiers", "\x1b[5~\x1b[6;5~",
       {key(KeyCodeKind::PageUp), key(KeyCodeKind::PageDown, kCtrl)}},
      {"n~ function keys", "\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24;2~\x1b[26~\x1b[28~\x1b[29~\x1b[31~\x1b[34~",
       {fkey(1), fkey(5), fkey(6), fkey(10), fkey(11), fkey(12, kShift), fkey(14), fkey(15), fkey(16), fkey(17),
        fkey(20)}},
      {"n~ without a key is dropped", "\x1b[16~\x1b[99~", {}},
      {"CSI Z is BackTab with Shift", "\x1b[Z", {key(KeyCodeKind::BackTab, kShift)}},
      {"CSI I and O are focus", "\x1b[I\x1b[O", {Event{FocusGained{}}, Event{FocusLost{}}}},
      {"1;m P, Q, S are F1, F2, F4", "\x1b[1;5P\x1b[1;2Q\x1b[1;6S\x1b[P",
       {fkey(1, kCtrl), fkey(2, kShift), fkey(4, kCtrl | kShift), fkey(1)}},
      {"1;6R is Ctrl+Shift+F3 when no cursor report is expected", "\x1b[1;6R", {fkey(3, kCtrl | kShift)}},
      {"1;6R is a cursor report when one is expected", "\x1b[1;6R", {},
       {InternalReply{CursorPositionReply{5, 0}}}, false, true},
      {"another row;col R with no report expected is dropped", "\x1b[12;40R", {}},
      {"a release on the legacy form", "\x1b[1;1:3A", {key(KeyCodeKind::Up, 0, KeyEventKind::Release)}},
      {"CSI E is keypad begin", "\x1b[E", {key(KeyCodeKind::KeypadBegin)}},
      // CSI u.
      {"ctrl+shift+y reported as y", "\x1b[121;6u", {ch('y', kCtrl | kShift)}},
      {"ctrl+shift+y reported with the shifted Y keeps Shift (deliberately)", "\x1b[121:89;6u",
       {ch('Y', kCtrl | kShift)}},
      {"the shifted code counts only with Shift held", "\x1b[121:89;5u", {ch('y', kCtrl)}},
      {"Shift+Enter", "\x1b[13;2u", {key(KeyCodeKind::Enter, kShift)}},
      {"Shift+Tab is BackTab with Shift", "\x1b[9;2u", {key(KeyCodeKind::BackTab, kShift)}},
      {"Tab, Esc, Enter, Backspace", "\x1b[9u\x1b[27u\x1b[13u\x1b[127u",
       {key(KeyCodeKind::Tab), key(KeyCodeKind::Esc), key(KeyCodeKind::Enter), key(KeyCodeKind::Backspace)}},
      {"press, repeat and release", "\x1b[97u\x1b[97;1:2u\x1b[97;1:3u",
       {ch('a'), key(KeyCode::character('a'), 0, KeyEventKind::Repeat),
        key(KeyCode::character('a'), 0, KeyEventKind::Release)}},
      {"Ctrl+a with caps lock on", "\x1b[97;69u",
       {key(KeyCode::character('a'), kCtrl, KeyEventKind::Press, KeyEventState::kCapsLock)}},
      {"keypad keys carry KEYPAD", "\x1b[57399u\x1b[57413u\x1b[57414u\x1b[57417u\x1b[57427u",
       {key(KeyCode::character('0'), 0, KeyEventKind::Press, KeyEventState::kKeypad),
        key(KeyCode::character('+'), 0, KeyEventKind::Press, KeyEventState::kKeypad),
        key(KeyCodeKind::Enter, 0, KeyEventKind::Press, KeyEventState::kKeypad),
        key(KeyCodeKind::Left, 0, KeyEventKind::Press, KeyEventState::kKeypad),
        key(KeyCodeKind::KeypadBegin, 0, KeyEventKind::Press, KeyEventState::kKeypad)}},
      {"lock, print and pause keys", "\x1b[57358u\x1b[57359u\x1b[57360u\x1b[57361u\x1b[57362u\x1b[57363u",
       {key(KeyCodeKind::CapsLock), key(KeyCodeKind::ScrollLock), key(KeyCodeKind::NumLock),
        key(KeyCodeKind::PrintScreen), key(KeyCodeKind::Pause), key(KeyCodeKind::Menu)}},
      {"F13 to F35", "\x1b[57376u\x1b[57398;5u", {fkey(13), fkey(35, kCtrl)}},
      {"media keys", "\x1b[57428u\x1b[57440u",
       {key(KeyCode::media(MediaKeyCode::Play)), key(KeyCode::media(MediaKeyCode::MuteVolume))}},
      {"modifier keys as keys", "\x1b[57441u\x1b[57454;1:3u",
       {key(KeyCode::modifier(ModifierKeyCode::LeftShift)),
        key(KeyCode::modifier(ModifierKeyCode::IsoLevel5Shift), 0, KeyEventKind::Release)}},
      {"an unknown private-use code is dropped", "\x1b[57364u\x1b[63000u", {}},
      {"a control character as a code is dropped", "\x1b[1u\x1b[155u\x1b[55296u", {}},
      // Mouse.
      {"SGR left press at (9, 4)", "\x1b[<0;10;5M", {mouse(MouseEventKind::Down, 9, 4)}},
      {"SGR left release", "\x1b[<0;10;5m", {mouse(MouseEventKind::Up, 9, 4)}},
      {"SGR middle and right presses", "\x1b[<1;2;2M\x1b[<2;3;3M",
       {mouse(MouseEventKind::Down, MouseButton::Middle, 1, 1), mouse(MouseEventKind::Down, MouseButton::Right, 2, 2)}},
      {"SGR drags", "\x1b[<32;4;4M\x1b[<34;5;5M",
       {mouse(MouseEventKind::Drag, 3, 3), mouse(MouseEventKind::Drag, MouseButton::Right, 4, 4)}},
      {"SGR move without a button", "\x1b[<35;3;3M", {mouse(MouseEventKind::Moved, 2, 2)}},
      {"SGR wheels", "\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<66;1;1M\x1b[<67;1;1M",
       {mouse(MouseEventKind::ScrollUp, 0, 0), mouse(MouseEventKind::ScrollDown, 0, 0),
        mouse(MouseEventKind::ScrollLeft, 0, 0), mouse(MouseEventKind::ScrollRight, 0, 0)}},
      {"SGR modifiers: +4 Shift, +8 Alt, +16 Ctrl", "\x1b[<4;1;1M\x1b[<8;1;1M\x1b[<16;1;1M",
       {mouse(MouseEventKind::Down, MouseButton::Left, 0, 0, kShift),
        mouse(MouseEventKind::Down, MouseButton::Left, 0, 0, kAlt),
        mouse(MouseEventKind::Down, MouseButton::Left, 0, 0, kCtrl)}},
      {"SGR coordinate 0 stays 0", "\x1b[<0;0;0M", {mouse(MouseEventKind::Down, 0, 0)}},
      {"SGR extra buttons and short reports are dropped", "\x1b[<128;1;1M\x1b[<0;10M", {}},
      {"urxvt press and release", "\x1b[32;10;5M\x1b[35;10;5M",
       {mouse(MouseEventKind::Down, 9, 4), mouse(MouseEventKind::Up, 9, 4)}},
      {"X10 press and release", "\x1b[M !!\x1b[M#\"#", {mouse(MouseEventKind::Down, 0, 0), mouse(MouseEventKind::Up, 1, 2)}},
      {"X10 far coordinates", "\x1b[M \xff\xff", {mouse(MouseEventKind::Down, 222, 222)}},
      {"X10 cut by a control byte", "\x1b[M \x01", {ch('a', kCtrl)}},
      // Bracketed paste.
      {"a paste", "\x1b[200~hello\r\nworld\x1b[201~", {paste("hello\r\nworld")}},
      {"an empty paste", "\x1b[200~\x1b[201~", {paste("")}},
      {"ESC inside a paste stays in the text", "\x1b[200~a\x1b[Ab\x1b\x1b[201~", {paste("a\x1b[Ab\x1b")}},
      {"ill-formed UTF-8 in a paste becomes U+FFFD", "\x1b[200~a\xff\xe2\x82" "b\x1b[201~", {paste("a\uFFFD\uFFFDb")}},
      {"keys around a paste", "x\x1b[200~y\x1b[201~z", {ch('x'), paste("y"), ch('z')}},
      {"a paste end without a paste is dropped", "\x1b[201~", {}},
      // Internal replies, never events.
      {"the background colour reply", "\x1b]11;rgb:0000/0000/0000\x07", {},
       {InternalReply{BackgroundColorReply{"rgb:0000/0000/0000"}}}},
      {"the background colour reply ended by ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {},
       {InternalReply{BackgroundColorReply{"rgb:ffff/ffff/ffff"}}}},
      {"the keyboard flags reply", "\x1b[?7u", {}, {InternalReply{KeyboardFlagsReply{7}}}},
      {"the device attributes reply", "\x1b[?62;22c", {}, {InternalReply{DeviceAttributesReply{"62;22"}}}},
      // Strings sent unasked are dropped.
      {"another OSC", "\x1b]0;title\x07x", {ch('x')}},
      {"DCS, APC, PM and SOS", "\x1bPq#0\x1b\\\x1b_Gi=1;OK\x1b\\\x1b^pm\x07\x1bXsos\x1b\\x", {ch('x')}},
      {"CAN cancels a string", "\x1b]52;c;abc\x18x", {ch('x')}},
      {"ESC inside a string abandons it and starts afresh", "\x1b]2;t\x1b[A", {key(KeyCodeKind::Up)}},
      // Bad input.
      {"invalid UTF-8 gives no event", "a\xff\x80" "b\xe2\x28", {ch('a'), ch('b'), ch('(')}},
      {"a surrogate and an overlong form give no event", "\xed\xa0\x80\xc0\xafz", {ch('z')}},
      {"a truncated CSI waits even when the read was not full", "\x1b[1;5", {}},
      {"a control byte drops the partial CSI", "\x1b[1;5\x01", {ch('a', kCtrl)}},
      {"ESC drops the partial CSI", "\x1b[1\x1bx", {ch('x', kAlt)}},
      {"a non-ASCII byte drops the partial CSI", "\x1b[1é", {ch(U'é')}},
      {"a complete unknown CSI is dropped", "\x1b[5n\x1b[?1;2$y\x1b[>1;2cq", {ch('q')}},
      {"an intermediate byte in a key CSI drops it", "\x1b[1 A", {}},
  };
  return table;
}

TEST(InputDecoder, BytesToEvents) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Decoded got = decode(row.bytes, row.more_available, row.cursor_report_expected);
    EXPECT_EQ(got.events, row.events);
    EXPECT_EQ(got.replies, row.replies);
  }
}

// Every way of cutting a row into two or three reads gives what one read gives.
TEST(InputDecoder, SplitsDoNotChangeTheEvents) {
  for (const Row& row : rows()) {
    if (row.more_available || row.cursor_report_expected) continue;
    SCOPED_TRACE(row.name);
    const Decoded whole = decode(row.bytes);
    const std::size_t n = row.bytes.size();
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t b = a; b <= n; ++b) {
        const Decoded split = decode_split(row.bytes, {a, b});
        ASSERT_EQ(split.events, whole.events) << "cut at " << a << " and " << b;
        ASSERT_EQ(split.replies, whole.replies) << "cut at " << a << " and " << b;
      }
    }
  }
}

// The rows run together (what they mean then does not matter), cut into random reads.
TEST(InputDecoder, RandomSplitsOfAllRowsDoNotChangeTheEvents) {
  std::string all;
  for (const Row& row : rows()) all += row.bytes;
  const Decoded whole = decode(all);
  std::mt19937 rng(85);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < all.size(); at += 1 + rng() % 12) cuts.push_back(at);
    const Decoded split = decode_split(all, cuts);
    ASSERT_EQ(split.events, whole.events) << "round " << round;
    ASSERT_EQ(split.replies, whole.replies) << "round " << round;
  }
}

TEST(InputDecoder, AnEscEndingAFullReadIsDecidedByTheNextRead) {
  struct Case {
    const char* name;
    std::string next;
    bool next_more_available;
    std::vector<Event> events;
  } cases[] = {
      {"the sequence goes on", "[A", false, {key(KeyCodeKind::Up)}},
      {"a key follows", "x", false, {ch('x', kAlt)}},
      {"nothing follows", "", false, {key(KeyCodeKind::Esc)}},
      {"still nothing decided", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder decoder;
    decoder.feed("\x1b", true);
    EXPECT_FALSE(decoder.next().has_value());
    decoder.feed(c.next, c.next_more_available);
    EXPECT_EQ(drain(decoder).events, c.events);
  }
}

TEST(InputDecoder, APasteWhoseEndIsSplitOverThreeReadsIsOnePaste) {
  InputDecoder decoder;
  decoder.feed("\x1b[200~one two\x1b", false);
  decoder.feed("[20", false);
  EXPECT_FALSE(decoder.next().has_value());
  decoder.feed("1~k", false);
  EXPECT_EQ(drain(decoder).events, (std::vector<Event>{paste("one two"), ch('k')}));
}

TEST(InputDecoder, AMebibytePasteInFourKibibyteReadsIsOnePaste) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + " é\n";
  const std::string bytes = "\x1b[200~" + text + "\x1b[201~";
  InputDecoder decoder;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    decoder.feed(std::string_view(bytes).substr(at, 4096), true);
    ASSERT_LE(decoder.buffered_bytes(), 16u);
  }
  decoder.feed("", false);
  const Decoded got = drain(decoder);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0], paste(text));
  EXPECT_EQ(decoder.paste_bytes(), 0u);
}

TEST(InputDecoder, LongStringsAndSequencesAreDroppedWithBoundedMemory) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> events;
  } cases[] = {
      {"a 500 KB OSC", "\x1b]52;c;" + std::string(500'000, 'a') + "\x07z", {ch('z')}},
      {"a 500 KB DCS", "\x1bP" + std::string(500'000, 'q') + "\x1b\\z", {ch('z')}},
      {"an OSC that never ends is given up at the bound",
       "\x1b]0;" + std::string(InputDecoder::kMaxStringBytes - 2, 'a') + "zz", {ch('z'), ch('z')}},
      {"CSI parameters past the bound", "\x1b[" + std::string(300, '1') + ";5Az", {ch('z')}},
      {"CSI parameters past the bound, cut by a control byte", "\x1b[" + std::string(300, '1') + "\rz",
       {key(KeyCodeKind::Enter), ch('z')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder decoder;
    std::vector<Event> events;
    for (std::size_t at = 0; at < c.bytes.size(); at += 4096) {
      decoder.feed(std::string_view(c.bytes).substr(at, 4096), true);
      EXPECT_LE(decoder.buffered_bytes(), InputDecoder::kMaxStringPrefix + InputDecoder::kMaxCsiBytes);
      while (auto e = decoder.next()) events.push_back(*e);
    }
    decoder.feed("", false);
    while (auto e = decoder.next()) events.push_back(*e);
    EXPECT_EQ(events, c.events);
  }
}

TEST(InputDecoder, EachExpectedCursorReportIsTakenOnce) {
  InputDecoder decoder;
  decoder.expect_cursor_report();
  decoder.feed("\x1b[3;7R\x1b[1;5R", false);
  const Decoded got = drain(decoder);
  EXPECT_EQ(got.replies, (std::vector<InternalReply>{InternalReply{CursorPositionReply{6, 2}}}));
  EXPECT_EQ(got.events, (std::vector<Event>{fkey(3, kCtrl)}));
}

TEST(InputDecoder, DescribesEventsOnOneLine) {
  struct Case {
    Event event;
    const char* text;
  } cases[] = {
      {ch('y', kCtrl | kShift), "key Char('y') ctrl+shift"},
      {key(KeyCode::function(3), 0, KeyEventKind::Release), "key F(3) release"},
      {key(KeyCode::character('0'), 0, KeyEventKind::Press, KeyEventState::kKeypad), "key Char('0') keypad"},
      {key(KeyCode::media(MediaKeyCode::PlayPause)), "key Media(PlayPause)"},
      {mouse(MouseEventKind::Down, 9, 4), "mouse down(left) 9,4"},
      {paste("a\x1b\"b"), "paste \"a\\x1b\\\"b\""},
      {Event{Resize{100, 30}}, "resize 100x30"},
      {Event{FocusLost{}}, "focus lost"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.event), c.text);
}

}  // namespace
}  // namespace ow::tui::input_decoder_test
