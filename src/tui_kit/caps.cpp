#include "tui_kit/caps.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

namespace ow::tui {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ColorSupport forced_support(std::string_view value) {
  if (value == "false") return ColorSupport::None;
  if (value.empty() || value == "true") return ColorSupport::Basic;
  unsigned level = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return ColorSupport::Basic;
    level = std::min(10u, level * 10 + static_cast<unsigned>(c - '0'));
  }
  switch (level) {
    case 0:
      return ColorSupport::None;
    case 1:
      return ColorSupport::Basic;
    case 2:
      return ColorSupport::Ansi256;
    default:
      return ColorSupport::TrueColor;
  }
}

ColorSupport declared_support(const ColorEnvironment& env) {
  const std::string_view term = env.term ? std::string_view(*env.term) : std::string_view();
  if (env.colorterm && (*env.colorterm == "truecolor" || *env.colorterm == "24bit")) return ColorSupport::TrueColor;
  if (env.term_program) {
    for (const std::string_view program : {"iTerm.app", "WezTerm", "vscode", "ghostty"}) {
      if (*env.term_program == program) return ColorSupport::TrueColor;
    }
  }
  if (term.find("direct") != std::string_view::npos) return ColorSupport::TrueColor;
  if (term.ends_with("256color")) return ColorSupport::Ansi256;
  return ColorSupport::Basic;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One channel of 1 to 4 hex digits, scaled to 0..1.
std::optional<double> parse_channel(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(v);
  }
  const unsigned max = (1u << (4 * digits.size())) - 1;
  return static_cast<double>(value) / max;
}

constexpr std::string_view kColorReplyStart = "\x1b]11;";
constexpr std::string_view kAttributesReplyStart = "\x1b[?";
// Longer replies are not ours; their bytes go to the input decoder.
constexpr std::size_t kMaxReply = 512;

// `text` is a proper prefix of `whole`.
bool is_cut(std::string_view text, std::string_view whole) {
  return text.size() < whole.size() && whole.starts_with(text);
}

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

const char* to_string(ColorSupport support) noexcept {
  switch (support) {
    case ColorSupport::None:
      return "none";
    case ColorSupport::Basic:
      return "basic";
    case ColorSupport::Ansi256:
      return "256";
    case ColorSupport::TrueColor:
      return "truecolor";
  }
  return "?";
}

ColorEnvironment ColorEnvironment::from_process() {
  return {.force_color = env("FORCE_COLOR"),
          .clicolor_force = env("CLICOLOR_FORCE"),
          .term = env("TERM"),
          .colorterm = env("COLORTERM"),
          .term_program = env("TERM_PROGRAM")};
}

ColorSupport detect_color_support(const ColorEnvironment& env, bool stderr_is_tty) {
  if (env.force_color) return forced_support(*env.force_color);
  const bool forced = env.clicolor_force && !env.clicolor_force->empty() && *env.clicolor_force != "0";
  if (env.term && *env.term == "dumb") return forced ? ColorSupport::Basic : ColorSupport::None;
  if (!stderr_is_tty && !forced) return ColorSupport::None;
  return declared_support(env);
}

std::optional<Background> parse_background_color(std::string_view reply) {
  if (!reply.starts_with("rgb:")) return std::nullopt;
  reply.remove_prefix(4);
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t slash = reply.find('/');
    const bool last = i == 2;
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    const std::optional<double> value = parse_channel(reply.substr(0, slash));
    if (!value) return std::nullopt;
    channels[i] = *value;
    if (!last) reply.remove_prefix(slash + 1);
  }
  const double luminance = 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
  return luminance < 0.5 ? Background::Dark : Background::Light;
}

bool BackgroundReplyScanner::feed(std::string_view bytes) {
  pending_.append(bytes);
  scan();
  return done_;
}

void BackgroundReplyScanner::finish() {
  other_.append(pending_);
  pending_.clear();
}

void BackgroundReplyScanner::scan() {
  std::size_t i = 0;
  while (i < pending_.size()) {
    if (done_) {
      other_.append(pending_, i);
      i = pending_.size();
      break;
    }
    if (pending_[i] != '\x1b') {
      other_.push_back(pending_[i++]);
      continue;
    }
    const std::string_view rest = std::string_view(pending_).substr(i);
    if (is_cut(rest, kColorReplyStart) || is_cut(rest, kAttributesReplyStart)) break;  // wait for more
    if (rest.starts_with(kColorReplyStart) && !color_reply_) {
      // Ends at BEL or ST; an ESC that starts anything else cuts the reply short.
      const std::size_t end = rest.find_first_of("\x07\x1b", kColorReplyStart.size());
      if (end == std::string_view::npos || (rest[end] == '\x1b' && end + 1 == rest.size())) {
        if (rest.size() <= kMaxReply) break;  // wait for more
        other_.push_back(pending_[i++]);
        continue;
      }
      color_reply_ = std::string(rest.substr(kColorReplyStart.size(), end - kColorReplyStart.size()));
      std::size_t consumed = end + 1;
      if (rest[end] == '\x1b') consumed = rest[end + 1] == '\\' ? end + 2 : end;
      i += consumed;
      continue;
    }
    if (rest.starts_with(kAttributesReplyStart)) {
      std::size_t j = kAttributesReplyStart.size();
      while (j < rest.size() && j <= kMaxReply && ((rest[j] >= '0' && rest[j] <= '9') || rest[j] == ';')) ++j;
      if (j == rest.size()) break;  // wait for more
      if (rest[j] == 'c') {
        done_ = true;
        i += j + 1;
        continue;
      }
    }
    other_.push_back(pending_[i++]);
  }
  pending_.erase(0, i);
}

BackgroundProbe query_background(int input_fd, int output_fd, std::chrono::milliseconds timeout) {
  BackgroundProbe probe;
  std::string query(escape::kBackgroundColorQuery);
  query.append(escape::kPrimaryDeviceAttributesQuery);
  if (IoResult<void> written = write_all(output_fd, query); !written) {
    probe.failure = "writing the query failed: " + written.error().message();
    return probe;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  BackgroundReplyScanner scanner;
  char buffer[1024];
  while (!scanner.done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      probe.failure = "no reply before the deadline";
      break;
    }
    pollfd p{.fd = input_fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      probe.failure = "waiting for the reply failed: " + error_text(errno);
      break;
    }
    if (ready == 0) continue;
    if ((p.revents & POLLIN) == 0) {
      probe.failure = "the terminal's input closed";
      break;
    }
    const ssize_t n = ::read(input_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      probe.failure = "reading the reply failed: " + error_text(errno);
      break;
    }
    if (n == 0) {
      probe.failure = "the terminal's input closed";
      break;
    }
    scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  scanner.finish();
  probe.other_input = std::move(scanner.other_input());
  if (scanner.color_reply()) {
    if (const std::optional<Background> background = parse_background_color(*scanner.color_reply())) {
      probe.background = *background;
      probe.failure.clear();
    } else {
      probe.failure = "malformed background colour reply";
    }
  } else if (probe.failure.empty()) {
    probe.failure = "the terminal did not report its background colour";
  }
  return probe;
}

}  // namespace ow::tui
