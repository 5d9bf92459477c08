#include "core/ids/session_id.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "base/random.hpp"

namespace ow::core {
namespace {

bool is_timestamp_char(char c) { return kSessionTimestampAlphabet.find(c) != std::string_view::npos; }

bool is_valid_word(std::string_view word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  for (char c : word.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Issued identifiers of the current second; shared by every caller of SessionId::random.
struct IssuedThisSecond {
  std::mutex mutex;
  std::int64_t second = 0;
  std::unordered_set<std::string> texts;
};

IssuedThisSecond& issued() {
  static IssuedThisSecond state;
  return state;
}

}  // namespace

base::Timestamp session_epoch() { return base::Timestamp{kSessionEpochUnixSeconds, 0}; }

std::int64_t seconds_since_session_epoch(base::Timestamp now) {
  if (now.seconds < std::numeric_limits<std::int64_t>::min() + kSessionEpochUnixSeconds) {
    return std::numeric_limits<std::int64_t>::min();
  }
  std::int64_t whole = now.seconds - kSessionEpochUnixSeconds;
  // Truncate toward zero: -1.5 s is held as -2 s + 0.5 s and must give -1.
  if (whole < 0 && now.nanos > 0) ++whole;
  return whole;
}

std::string timestamp_segment(base::Timestamp now) {
  std::int64_t value = std::clamp<std::int64_t>(seconds_since_session_epoch(now), 0, kSessionTimestampMax);
  std::string out(6, '0');
  for (int i = 5; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kSessionTimestampAlphabet[static_cast<std::size_t>(value & 31)];
    value >>= 5;
  }
  return out;
}

std::string_view session_word_for(std::uint32_t value) { return kSessionWords[value % kSessionWordCount]; }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (len <= 0) {
      // Not UTF-8: show the byte itself so the message still says what was given.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(pos, static_cast<std::size_t>(len)));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
    pos += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

std::string SessionIdParseError::display() const {
  struct Visitor {
    std::string operator()(const Empty&) const { return "session id is empty"; }
    std::string operator()(const MissingSeparator&) const {
      return "session id is missing the timestamp/word separator '-'";
    }
    std::string operator()(const InvalidTimestamp& e) const {
      return fmt::format("session id timestamp segment must be exactly {} Crockford base32 chars; got {}", 6,
                         core::quoted(e.segment));
    }
    std::string operator()(const EmptyWord&) const { return "session id word segment is empty"; }
    std::string operator()(const InvalidWord& e) const {
      return fmt::format("session id word segment {} fails ^[a-z][a-z0-9_]*$", core::quoted(e.segment));
    }
  };
  return std::visit(Visitor{}, error);
}

std::expected<SessionId, SessionIdParseError> SessionId::parse(std::string_view text) {
  using E = SessionIdParseError;
  if (text.empty()) return std::unexpected(E{E::Empty{}});
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::unexpected(E{E::MissingSeparator{}});
  const std::string_view stamp = text.substr(0, dash);
  if (stamp.size() != 6 || !std::ranges::all_of(stamp, is_timestamp_char)) {
    return std::unexpected(E{E::InvalidTimestamp{std::string(stamp)}});
  }
  const std::string_view rest = text.substr(dash + 1);
  if (rest.empty()) return std::unexpected(E{E::EmptyWord{}});
  const auto second_dash = rest.find('-');
  const bool ok = second_dash == std::string_view::npos
                      ? is_valid_word(rest)
                      : is_valid_word(rest.substr(0, second_dash)) && is_valid_word(rest.substr(second_dash + 1));
  // A third piece fails here too: the second word would contain '-'.
  if (!ok) return std::unexpected(E{E::InvalidWord{std::string(rest)}});
  return SessionId(std::string(text));
}

SessionId SessionId::random() {
  auto& state = issued();
  std::lock_guard lock(state.mutex);
  const base::Timestamp now = base::now_utc();
  const std::int64_t second = seconds_since_session_epoch(now);
  if (second > state.second) {
    state.texts.clear();
    state.second = second;
  }
  base::SecureRandom rng;
  SessionId id = generate_with(now, rng, [&](std::string_view candidate) {
    return state.texts.contains(std::string(candidate));
  });
  state.texts.insert(id.text_);
  return id;
}

}  // namespace ow::core
