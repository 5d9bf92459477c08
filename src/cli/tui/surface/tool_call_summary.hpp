// One short markdown line naming a tool call and its key arguments ("file_read `a.rs` lines
// 11-30"), shared by the tool call card's head and the tool group rows. Values are put in
// code spans so the cards draw them as inline code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ow::cli::tui {

// `input` is the call's JSON text as the model gave it; text that does not parse reads as no
// input.
std::string tool_call_summary(std::string_view tool_name, const std::optional<std::string>& input);
// White space runs joined by one space, sanitized, backticks escaped, cut at 80 characters
// with "…", in backticks.
std::string code_span_value(std::string_view text);
// "{name} {code}" of the string member `key`, or the name alone.
std::string keyed_summary(std::string_view tool_name, const std::optional<std::string>& input, std::string_view key);
std::optional<std::uint64_t> input_u64(const std::optional<std::string>& input, std::string_view key);

// The first `n` characters of a UTF-8 text, and whether any followed.
std::string_view first_chars(std::string_view text, std::size_t n, bool* cut = nullptr) noexcept;
// The text's pieces between runs of Unicode white space, joined by single spaces; it stops
// once the result holds `max_bytes`.
std::string collapse_whitespace(std::string_view text, std::size_t max_bytes = std::string::npos);

}  // namespace ow::cli::tui
