#include "base/uuid.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"

namespace ow::base {
namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_simple(std::string_view s, Uuid& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(static_cast<unsigned char>(s[2 * i]));
    const int lo = hex_value(static_cast<unsigned char>(s[2 * i + 1]));
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string digits;
  digits.reserve(32);
  for (char c : s)
    if (c != '-') digits += c;
  return parse_simple(digits, out);
}

// Length in bytes of the UTF-8 sequence starting at s[i], or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}


// Works out which fault made the text unparsable, in the order the messages' parser checks:
// a bad character, then the number of groups, then the length of the first wrong group.
UuidError explain(std::string_view input) {
  if (!is_valid_utf8(input)) return {"non-UTF8 input"};
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> group_ends{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      if (hyphens < 4) group_ends[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<unsigned char>(c)) < 0) {
      // Everything before is ASCII, so i starts a whole character.
      const std::string_view character = body.substr(i, utf8_sequence_length(body, i));
      return {fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          character, i + offset + 1)};
    }
  }
  if (hyphens == 0 && simple)
    return {fmt::format("invalid length: expected length 32 for simple format, found {}", input.size())};
  if (hyphens != 4) return {fmt::format("invalid group count: expected 5, found {}", hyphens + 1)};

  static constexpr std::array<std::size_t, 5> kGroupStarts = {0, 9, 14, 19, 24};
  static constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g)
    if (group_ends[g] != kGroupStarts[g + 1] - 1)
      return {fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g],
                          group_ends[g] - kGroupStarts[g])};
  // The first four groups are right, so the last is not; its length is counted the way the
  // messages' parser does, over the whole input.
  return {fmt::format("invalid group length in group 4: expected 12, found {}",
                      static_cast<std::int64_t>(input.size()) - 24)};
}

void set_version_and_variant(Uuid& u, unsigned version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

constexpr unsigned kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::int64_t Uuid::v7_unix_millis() const {
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = ms << 8 | bytes[i];
  return ms;
}

std::expected<Uuid, UuidError> parse_uuid(std::string_view text) {
  Uuid out;
  bool ok = false;
  if (text.size() == 32) {
    ok = parse_simple(text, out);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, out);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), out);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    ok = parse_hyphenated(text.substr(9), out);
  }
  if (ok) return out;
  return std::unexpected(explain(text));
}

Uuid new_uuid_v4() {
  Uuid u;
  fill_random(u.bytes);
  set_version_and_variant(u, 4);
  return u;
}

UuidV7Generator::UuidV7Generator(std::function<std::uint64_t()> random)
    : random_(random ? std::move(random) : std::function<std::uint64_t()>(random_u64)) {}

Uuid UuidV7Generator::mint(std::int64_t unix_millis) {
  std::int64_t millis;
  std::uint64_t counter;
  {
    std::lock_guard lock(mutex_);
    if (unix_millis > last_millis_) {
      last_millis_ = unix_millis;
      // The top counter bit starts clear so a millisecond always has 2^41 increments left.
      counter_ = random_() & (kCounterMax >> 1);
    } else if (counter_ < kCounterMax) {
      ++counter_;
    } else {
      // Counter exhausted: borrow the next millisecond rather than repeat or go backwards.
      ++last_millis_;
      counter_ = random_() & (kCounterMax >> 1);
    }
    millis = last_millis_;
    counter = counter_;
  }
  const std::uint64_t tail = random_();
  Uuid u;
  const auto ms = static_cast<std::uint64_t>(millis) & 0xFFFF'FFFF'FFFFULL;
  for (std::size_t i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // rand_a (12 bits) holds the counter's high bits; rand_b's first 30 bits the rest; then 32
  // random bits.
  const std::uint64_t rand_a = counter >> 30;
  const std::uint64_t counter_low = counter & ((std::uint64_t{1} << 30) - 1);
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(rand_a);
  const std::uint64_t rand_b = (std::uint64_t{0b10} << 62) | (counter_low << 32) | (tail & 0xFFFF'FFFFULL);
  for (std::size_t i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<std::uint8_t>(rand_b >> (56 - 8 * i));
  return u;
}

Uuid new_uuid_v7() {
  static UuidV7Generator generator;
  return generator.mint(now_utc().unix_millis());
}

}  // namespace ow::base
