// Terminal input bytes to events: legacy keys, SS3 and CSI keys, the kitty keyboard protocol
// (CSI u), SGR, urxvt and X10 mouse reports, bracketed paste and focus; replies to our own
// queries come out separately. Pure and incremental, with no timer: a lone ESC at the end of a
// read is the Esc key only when the read was not full.
// No <expected> here: the fuzz target compiles this with clang 14.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tui_kit/input_event.hpp"

namespace ow::tui {

class InputDecoder {
 public:
  // An unfinished CSI longer than this is dropped (the rest of it is skipped to its final byte).
  static constexpr std::size_t kMaxCsiBytes = 256;
  // Of a string the terminal sends unasked (OSC, DCS, APC, PM, SOS) at most this much is kept,
  // enough for a colour reply.
  static constexpr std::size_t kMaxStringPrefix = 512;
  // A string still unterminated after this many bytes is given up: later bytes decode as input.
  static constexpr std::size_t kMaxStringBytes = 1 << 20;

  // `more_available`: the read that gave `bytes` filled its buffer, so more may be waiting;
  // a lone ESC (or ESC and a string introducer) at the end is then kept for the next feed.
  void feed(std::string_view bytes, bool more_available);

  std::optional<Event> next();
  std::optional<InternalReply> next_reply();

  // A cursor position query was sent: the next "CSI row;col R" is its reply (while none is
  // expected, "CSI 1;m R" is F3 with modifiers).
  void expect_cursor_report() noexcept { ++cursor_reports_expected_; }

  // Bytes held for an unfinished sequence or string, not counting a paste's text.
  std::size_t buffered_bytes() const noexcept { return carry_.size() + string_prefix_.size(); }
  // The text of an unfinished paste.
  std::size_t paste_bytes() const noexcept { return paste_.size(); }
  // Nothing unfinished: the next byte starts afresh.
  bool idle() const noexcept { return mode_ == Mode::Ground && carry_.empty(); }

 private:
  enum class Mode : std::uint8_t { Ground, Paste, String, SkipCsi };
  enum class StringKind : std::uint8_t { Osc, Other };

  // How far one item at the start of the input got.
  struct Step {
    enum Kind : std::uint8_t { Done, Incomplete } kind;
    std::size_t consumed = 0;  // Done: bytes used (dropped bytes included)
  };

  std::size_t feed_ground(std::string_view input, std::size_t pos);
  std::size_t feed_paste(std::string_view input, std::size_t pos);
  std::size_t feed_string(std::string_view input, std::size_t pos);
  std::size_t feed_skip_csi(std::string_view input, std::size_t pos);
  void finish_read();

  Step decode_one(std::string_view s);
  Step decode_escape(std::string_view s);
  Step decode_plain_key(std::string_view s, std::size_t offset, bool alt);
  Step decode_csi(std::string_view s);
  void dispatch_csi(std::string_view params, char final_byte);
  void dispatch_private_csi(std::string_view params, char final_byte);
  void dispatch_key_csi(std::string_view params, char final_byte);
  void dispatch_tilde(std::string_view params);
  void dispatch_csi_u(std::string_view params);
  void dispatch_cursor_or_f3(std::string_view params);
  void dispatch_mouse(unsigned cb, unsigned x, unsigned y, bool release, bool sgr);
  void start_string(StringKind kind);
  void end_string();

  void push_key(KeyEvent key) { events_.push_back(Event{key}); }
  void push_event(Event event) { events_.push_back(std::move(event)); }
  void push_reply(InternalReply reply) { replies_.push_back(std::move(reply)); }

  Mode mode_ = Mode::Ground;
  // Bytes of an unfinished item, decoded again with the next feed.
  std::string carry_;
  std::string paste_;
  StringKind string_kind_ = StringKind::Other;
  std::string string_prefix_;
  std::size_t string_length_ = 0;
  bool string_escape_ = false;  // the last byte of the string so far was ESC
  std::uint32_t cursor_reports_expected_ = 0;
  std::deque<Event> events_;
  std::deque<InternalReply> replies_;
};

}  // namespace ow::tui
