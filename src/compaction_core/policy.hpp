// The small, pure rules the daemon consults around a compaction: how much of a context window a
// request may use, when the used share triggers a compaction, the budget of an escalated
// compaction, how a fencepost summary is capped, how the summarising model's instructions are
// assembled, and which flagged files may be carried across. No input, output or state.
#pragma once

#include <expected>
#include <span>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "compaction_core/transcript_text.hpp"
#include "config/model.hpp"
#include "core/message/message.hpp"

namespace ow::compaction_core {

// The share of the window that triggers a compaction when no positive threshold is configured.
inline constexpr double kDefaultCompactionThreshold = 0.9;
inline constexpr std::uint64_t kMinimumSafetyMargin = 1024;
inline constexpr std::uint64_t kEscalationDivisor = 3;
// A line feed, U+2026, a space and the bracketed words: 38 bytes.
inline constexpr std::string_view kSummaryTruncationMarker = "\n\u2026 [truncated to fit summary budget]";
// The byte budget of every new fencepost's summary.
inline constexpr std::size_t kFencepostSummaryByteLimit = 8192;
inline constexpr std::string_view kReasoningOmittedMarker = "[reasoning omitted for compaction]";
inline constexpr std::string_view kToolResultOmittedMarker = "[tool result omitted]";
inline constexpr std::string_view kNativeToolOutputTrimmedMarker = "[tool output trimmed for native compaction]";

// The fixed base text of every summarising model's system prompt: three paragraphs separated by
// blank lines, no line break at the end.
std::string_view compaction_instructions();

// used / window; absent when either is absent or the window is 0.
std::optional<double> occupancy_ratio(std::optional<std::uint64_t> used, std::optional<std::uint32_t> window);
// used >= window × t in double precision, t the threshold when above 0, else 0.9 (a zero,
// negative or not-a-number threshold); false when either count is absent or the window is 0.
bool threshold_triggered(std::optional<std::uint64_t> used, std::optional<std::uint32_t> window, float threshold);
// window × 95 / 100; absent for an absent window or a result of 0.
std::optional<std::uint32_t> native_input_limit(std::optional<std::uint32_t> window);
// max(limit / 20, 1024).
std::uint64_t input_safety_margin(std::uint64_t limit);
// (window − reserve, floored at 0) − the margin of the whole window; absent for an absent or
// zero window and for a result of 0.
std::optional<std::uint32_t> effective_input_limit(std::optional<std::uint32_t> window,
                                                   std::optional<std::uint32_t> reserve);
// The effective limit minus the overhead (floored at 0), a third of it from level 3 on; the
// largest 64-bit value without a limit.
std::uint64_t compaction_truncation_budget(std::optional<std::uint32_t> window, std::uint64_t overhead,
                                           std::uint32_t reserve, std::uint32_t level);

// The summary's byte length of a fencepost, 0 for every other kind.
std::uint64_t fencepost_summary_len(const core::Message& message);
// Appends with no separator to a fencepost's summary; other kinds are left alone.
void append_to_fencepost_summary(core::Message& message, std::string_view text);

// `truncate_with_marker` (transcript_text.hpp) with the summary truncation marker and no guard.
std::string truncate_to_byte_limit(std::string text, std::size_t limit);

// Preamble and "\n\n", the base, then the facet hint block and the guidance section, each
// after "\n\n". A given but empty option still adds its separators and wrapper.
std::string compaction_system_prompt(std::string_view base, const std::optional<std::string>& preamble,
                                     const std::optional<std::string>& facet_hint,
                                     const std::optional<std::string>& guidance_section);
// The operator-guidance paragraph with the guidance XML-escaped inside its element.
std::string compaction_guidance_section(std::string_view guidance);
std::string literal_cutoff_scoping_section(std::string_view marker, std::uint64_t literal_message_count);

// Under the project root (component by component), or equal to one of the two allowed paths.
// The caller passes canonical paths.
bool flagged_included_path_allowed(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& project_root,
                                   const std::optional<std::filesystem::path>& first_allowed,
                                   const std::optional<std::filesystem::path>& second_allowed);

// The history reducers of a summarising request. Each consumes the list it is given.

// Assistant entries keep their text and tool-use blocks only (one reasoning-omitted text block
// when none is left), lose their thinking durations and their harness mark.
std::vector<core::Message> strip_opaque_reasoning_for_compaction(std::vector<core::Message> entries);
// Every text tool result becomes "[tool result omitted]"; block lists and images larger than
// head + tail become their size stub.
std::vector<core::Message> stub_tool_results_for_escalation(std::vector<core::Message> entries, std::uint64_t head,
                                                            std::uint64_t tail);
// The newest entries that fit the budget, at least the last one, reaching back over leading
// tool results so the kept part never opens with output whose call was cut (which may pass
// the budget). A history that fits is returned as it is.
std::vector<core::Message> truncate_to_token_budget(std::vector<core::Message> entries, std::uint64_t budget,
                                                    config::ModelVariant variant);

// The measure of a native compaction request: the system prompt's tokens plus those of every
// entry's compact JSON, saturating. The first entry that cannot be serialised gives its error.
std::expected<std::uint64_t, std::string> estimate_native_request_tokens(std::string_view system_prompt,
                                                                         std::span<const core::Message> entries,
                                                                         config::ModelVariant variant);

struct NativeTrim {
  std::vector<core::Message> entries;
  std::uint64_t estimate = 0;
  std::uint64_t trimmed = 0;
};
// While the request's estimate is above the target, replaces the newest text tool outputs with
// "[tool output trimmed for native compaction]", newest first, re-measuring the whole request
// after each one. Only the trailing run of all-text tool-result entries is touched; an entry
// that cannot be serialised makes the estimate the largest value.
NativeTrim trim_native_tool_results_to_target(std::string_view system_prompt, std::vector<core::Message> entries,
                                              config::ModelVariant variant, std::uint64_t current, std::uint64_t target);

}  // namespace ow::compaction_core
