// What the terminal can show: the colour depth the environment declares, the terminfo entry's
// maximum colours, and whether its background is dark (asked of the terminal itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ow::tui {

enum class ColorSupport : std::uint8_t { None, Basic, Ansi256, TrueColor };

const char* to_string(ColorSupport support) noexcept;

// The variables colour detection reads; absent means unset.
struct ColorEnvironment {
  std::optional<std::string> force_color;     // FORCE_COLOR
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
  std::optional<std::string> term;            // TERM
  std::optional<std::string> colorterm;       // COLORTERM
  std::optional<std::string> term_program;    // TERM_PROGRAM

  static ColorEnvironment from_process();
};

// In this order: FORCE_COLOR decides alone ("0" or "false" none, "", "1" or "true" basic, "2"
// 256, "3" or more true colour, any other text basic); CLICOLOR_FORCE set to something other
// than "" or "0" makes the result at least basic whatever follows; standard error not a
// terminal, or TERM=dumb, is none; COLORTERM truecolor or 24bit, TERM_PROGRAM iTerm.app,
// WezTerm, vscode or ghostty, or a TERM containing "direct" is true colour; a TERM ending in
// "256color" is 256; anything else (TERM unset included) is basic.
ColorSupport detect_color_support(const ColorEnvironment& env, bool stderr_is_tty);

// The `colors` number of the terminfo entry `term`; absent when the entry does not load or
// has no such number. Uses libtinfo's global state: call it from one thread at a time.
std::optional<int> terminfo_max_colors(const std::string& term);

enum class Background : std::uint8_t { Dark, Light };

// The terminal's answer to the background colour query: "rgb:R/G/B" with 1 to 4 hex digits a
// channel. Light when its luminance is at least one half; absent for anything else.
std::optional<Background> parse_background_color(std::string_view reply);

struct BackgroundProbe {
  // Dark unless the terminal named a light colour.
  Background background = Background::Dark;
  // Why the answer could not be used (the write failed, no colour in the reply, a malformed
  // colour, the deadline, ...); empty when it was.
  std::string failure;
  // Bytes read that belong to neither reply (keys typed meanwhile), in order, for the input
  // decoder.
  std::string other_input;
};

// Writes the background query and the device-attributes query to `output_fd`, then reads
// `input_fd` until the device-attributes reply or the deadline. The terminal must already be in
// raw mode, or the replies wait for a newline.
BackgroundProbe query_background(int input_fd, int output_fd,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(150));

// The reply scanner under query_background, for bytes already read.
class BackgroundReplyScanner {
 public:
  // Takes more bytes; true once the device-attributes reply has arrived.
  bool feed(std::string_view bytes);
  // The read ended (deadline or end of input): an unfinished sequence counts as other input.
  void finish();

  bool done() const noexcept { return done_; }
  // The colour reply's text between "ESC]11;" and its terminator, when one came.
  const std::optional<std::string>& color_reply() const noexcept { return color_reply_; }
  std::string& other_input() noexcept { return other_; }

 private:
  void scan();

  std::string pending_;
  std::string other_;
  std::optional<std::string> color_reply_;
  bool done_ = false;
};

}  // namespace ow::tui
