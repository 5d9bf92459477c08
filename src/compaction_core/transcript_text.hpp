// The text rules of what a compaction carries forward, on plain strings: cutting a text to a
// byte or character limit, the target shown for a tool call (secrets and URL credentials
// removed), and the lines of a turn's transcript with its cap. Only the standard library, so
// that the fuzz tree, which cannot compile the record types, builds exactly this code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ow::compaction_core {

// How far before a cut an unterminated XML entity is looked for: the longest entity that
// escaping writes ("&quot;", "&apos;").
inline constexpr std::size_t kEntityGuardWindow = 6;
// A rendered turn is cut at this many bytes, ending with the marker (63 bytes).
inline constexpr std::size_t kRenderedTurnByteLimit = 65536;
inline constexpr std::string_view kTurnTruncationMarker =
    "\n\u2026 [single-turn tail cap reached; rendered content truncated]";
// What a text cut by character count ends with: U+2026, a space, the word; 13 characters.
inline constexpr std::string_view kCharTruncationMarker = "\u2026 [truncated]";
inline constexpr std::size_t kCharTruncationMarkerChars = 13;
inline constexpr std::size_t kToolTargetMaxChars = 200;

// The text unchanged when it fits `limit` bytes; otherwise its longest prefix that ends on a
// character boundary and leaves room for `marker`, then the marker. With the guard on, a cut
// never splits an XML entity begun within the last six bytes. A limit shorter than the marker
// yields the marker alone.
std::string truncate_with_marker(std::string text, std::size_t limit, std::string_view marker, bool entity_guard);

// At most `max` characters (Unicode scalar values): the text itself when it fits, else its
// first max − 13 characters and the 13-character marker (the marker alone below 13).
std::string truncate_chars(std::string_view text, std::size_t max);

// Each of "TOKEN=", "TOKEN =", "KEY=", "KEY =", "SECRET=", "SECRET =", "PASSWORD=", "PASSWORD =",
// "API_KEY=", "API_KEY =" in turn, letters matched in either case as plain substrings: the value
// after it (a quoted run with its quotes, else up to a space, tab or line feed) becomes
// "[REDACTED]".
std::string redact_command_secrets(std::string command);
// Without fragment and query, and without the user information of the authority.
std::string sanitize_url(std::string_view url);
// The target shown for a tool call from the raw value of input key `key`: a command redacted, a
// URL sanitised, line breaks turned into spaces, at most 200 characters with no marker.
std::string shape_tool_target(std::string_view key, std::string raw);

// The lines of a turn's transcript; every text is XML-escaped, the fixed words are not.
void append_user_line(std::string& out, std::string_view text);
void append_assistant_line(std::string& out, std::string_view text);
// Four spaces, "- ", the name, " on " and the target when there is one, then the status word.
void append_tool_call_line(std::string& out, std::string_view name, std::string_view target,
                           std::string_view status_word);
void append_harness_note_line(std::string& out, std::string_view label, std::string_view text);
// A transcript over 65,536 bytes cut to them with the turn marker, never inside an entity.
std::string cap_rendered_turn(std::string transcript);

}  // namespace ow::compaction_core
