#include "compaction_core/transcript_text.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "core/message/xml.hpp"

namespace ow::compaction_core {
namespace {

constexpr std::array<std::string_view, 10> kSecretAssignments = {
    "TOKEN=", "TOKEN =", "KEY=", "KEY =", "SECRET=", "SECRET =", "PASSWORD=", "PASSWORD =", "API_KEY=", "API_KEY ="};
constexpr std::string_view kRedacted = "[REDACTED]";

// The largest UTF-8 character boundary at or below `n`.
std::size_t boundary_at_or_below(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The byte offset after the first `count` characters, or the size when there are fewer.
std::size_t offset_after_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count && at < text.size(); ++seen) at += base::decode_utf8_at(text, at).second;
  return at;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Letters compare without regard to case; every other byte must be equal.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view pattern, std::size_t from) {
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + pattern.size() <= text.size(); ++at) {
    bool equal = true;
    for (std::size_t i = 0; i < pattern.size() && equal; ++i) equal = ascii_upper(text[at + i]) == pattern[i];
    if (equal) return at;
  }
  return std::string_view::npos;
}

void redact_assignments(std::string& text, std::string_view pattern) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t match = find_ignoring_ascii_case(text, pattern, from);
    if (match == std::string_view::npos) return;
    const std::size_t value = match + pattern.size();
    if (value == text.size()) return;
    std::size_t end = text.size();
    const char first = text[value];
    if (first == '"' || first == '\'') {
      const std::size_t closing = text.find(first, value + 1);
      if (closing != std::string::npos) end = closing + 1;
    } else {
      const std::size_t stop = text.find_first_of(" \t\n", value);
      if (stop != std::string::npos) end = stop;
    }
    text.replace(value, end - value, kRedacted);
    from = value + kRedacted.size();
  }
}

}  // namespace

std::string truncate_with_marker(std::string text, std::size_t limit, std::string_view marker, bool entity_guard) {
  if (text.size() <= limit) return text;
  const std::size_t b = boundary_at_or_below(text, limit);
  std::size_t cut = boundary_at_or_below(text, b - std::min(marker.size(), b));
  if (entity_guard) {
    const std::size_t from = cut - std::min(cut, kEntityGuardWindow);
    const std::string_view window = std::string_view(text).substr(from, cut - from);
    const std::size_t amp = window.rfind('&');
    if (amp != std::string_view::npos && window.find(';', amp) == std::string_view::npos) cut = from + amp;
  }
  text.resize(cut);
  text.append(marker);
  return text;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  const std::size_t whole = offset_after_chars(text, max);
  if (whole == text.size()) return std::string(text);
  const std::size_t kept = max > kCharTruncationMarkerChars ? max - kCharTruncationMarkerChars : 0;
  std::string out(text.substr(0, offset_after_chars(text, kept)));
  out.append(kCharTruncationMarker);
  return out;
}

std::string redact_command_secrets(std::string command) {
  for (std::string_view pattern : kSecretAssignments) redact_assignments(command, pattern);
  return command;
}

std::string sanitize_url(std::string_view url) {
  std::string out(url.substr(0, url.find('#')));
  out.resize(std::min(out.size(), out.find('?')));
  const std::size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(out.size(), out.find('/', authority));
  const std::size_t at = out.find('@', authority);
  if (at != std::string::npos && at < authority_end) out.erase(authority, at + 1 - authority);
  return out;
}

std::string shape_tool_target(std::string_view key, std::string raw) {
  if (key == "command") raw = redact_command_secrets(std::move(raw));
  if (key == "url") raw = sanitize_url(raw);
  std::replace_if(raw.begin(), raw.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  raw.resize(offset_after_chars(raw, kToolTargetMaxChars));
  return raw;
}

void append_user_line(std::string& out, std::string_view text) {
  out.append("user: ").append(core::escape_text(text)).push_back('\n');
}

void append_assistant_line(std::string& out, std::string_view text) {
  out.append("assistant: ").append(core::escape_text(text)).push_back('\n');
}

void append_tool_call_line(std::string& out, std::string_view name, std::string_view target,
                           std::string_view status_word) {
  out.append("    - ").append(core::escape_text(name));
  if (!target.empty()) out.append(" on ").append(core::escape_text(target));
  out.append(" ").append(status_word).push_back('\n');
}

void append_harness_note_line(std::string& out, std::string_view label, std::string_view text) {
  out.append(core::escape_text(label)).append(": ").append(core::escape_text(text)).push_back('\n');
}

std::string cap_rendered_turn(std::string transcript) {
  return truncate_with_marker(std::move(transcript), kRenderedTurnByteLimit, kTurnTruncationMarker, true);
}

}  // namespace ow::compaction_core
