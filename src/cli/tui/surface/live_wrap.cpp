#include "cli/tui/surface/live_wrap.hpp"

#include <algorithm>
#include <cstring>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "cli/tui/surface/agent_response_card.hpp"
#include "cli/tui/surface/assistant_segment.hpp"
#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_text/markdown/preprocess.hpp"
#include "tui_text/markdown/render.hpp"

namespace ow::cli::tui {

namespace {

thread_local std::uint64_t rendered_bytes = 0;

constexpr std::size_t kMaxBytes = 262'144, kMaxLines = 4'000, kMaxLine = 65'537;

void append_finished(std::string& out, const core::ContentBlock& block) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::Text> || std::is_same_v<T, core::ContentBlock::Thinking>) {
          out += b.text;
        } else if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
          out += fmt::format("{} {} {}", b.name, b.id, boost::json::serialize(b.input));
        } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
          out += b.summary;
        } else if constexpr (std::is_same_v<T, core::ContentBlock::CopilotReasoning>) {
          out += b.record.reasoning_text;
        }
      },
      block.value);
  out += '\n';
}

void append_streaming(std::string& out, const StreamingBlock& block) {
  if (std::holds_alternative<core::ContentBlockKind::OpenAiReasoningOpaque>(block.kind.value)) {
    out += block.secondary;
  } else if (!std::holds_alternative<core::ContentBlockKind::RedactedThinking>(block.kind.value)) {
    out += block.text;
  }
  out += '\n';
}

// The text up to and including the line feed that ends the second-to-last line.
std::size_t stable_prefix_of(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const std::size_t nl = body.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

struct Scan {
  std::optional<std::size_t> open_fence_content;  // the text ends inside a fence
  std::optional<std::string> language;
  bool fence_open_at_stable = false;
  std::size_t setext_end = 0;
  std::size_t stars_after_reuse = 0;  // "**" outside code between the reused prefix and the stable end
};

// From `from`, a line start outside any fence whose text before it has its last underline
// end at `setext_before`: a delta then scans its tail only.
Scan scan(std::string_view text, std::size_t reuse, std::size_t stable, std::size_t from = 0,
          std::size_t setext_before = 0) {
  Scan out;
  out.setext_end = setext_before;
  std::optional<tui_text::FenceOpener> open;
  std::size_t pos = from;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const bool complete = nl != std::string_view::npos;
    const std::size_t end = complete ? nl : text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (pos == stable) out.fence_open_at_stable = open.has_value();
    const tui_text::FenceLineKind kind = tui_text::classify_fence_line(line, open);
    if (kind.kind == tui_text::FenceLineKind::Kind::Opening) {
      open = kind.opening;
      out.open_fence_content = complete ? nl + 1 : text.size();
      std::string_view info = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
      info.remove_prefix(std::min(info.size(), info.find_first_not_of(kind.opening.character)));
      const std::size_t a = info.find_first_not_of(" \t\r"), b = info.find_last_not_of(" \t\r");
      out.language = a == std::string_view::npos ? std::nullopt : std::optional<std::string>(info.substr(a, b - a + 1));
    } else if (kind.kind == tui_text::FenceLineKind::Kind::Closing) {
      open.reset();
    } else if (!open) {
      // The content's final line feed is the block's end, not the stream's: a line ended by it
      // is not complete yet.
      if (complete && nl + 1 < text.size() && tui_text::is_setext_underline_pattern(line)) out.setext_end = nl + 1;
      if (pos >= reuse && end <= stable) {
        for (std::size_t i = line.find("**"); i != std::string_view::npos; i = line.find("**", i + 2)) ++out.stars_after_reuse;
      }
    }
    if (!complete) break;
    pos = nl + 1;
  }
  if (pos == stable && pos <= text.size()) out.fence_open_at_stable = open.has_value();
  if (!open) {
    out.open_fence_content.reset();
    out.language.reset();
  }
  return out;
}

tui_text::CachedBody render_piece(std::string_view text, const tui_theme::Theme& theme, std::uint16_t width,
                                  bool plain) {
  rendered_bytes += text.size();
  if (plain) return tui_text::CachedBody::from_markdown(tui_text::render_plain_markdown_for_inflight(text, theme), width);
  return tui_text::CachedBody::from_markdown(tui_text::render_markdown_inner_with_math(text, theme, width, true), width);
}

// The content string ends each block with a line feed of its own; the block's text is what
// may still lack one.
// Made mutable so that the next delta may extend it in place while it is the only holder.
std::shared_ptr<const tui_text::CachedBody> share(tui_text::CachedBody body) {
  return std::make_shared<tui_text::CachedBody>(std::move(body));
}

bool ends_with_unterminated_underline(std::string_view content) {
  std::string_view text = content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.back() == '\n') return false;
  return text.ends_with("---") || text.ends_with("===");
}

}  // namespace

std::string in_flight_text(const InFlightTurn& message, std::optional<std::pair<std::uint32_t, std::uint32_t>> range) {
  std::string out;
  for (const InFlightBlock& block : sorted_in_flight_blocks(message)) {
    if (range && (block.index < range->first || block.index > range->second)) continue;
    if (block.finished) append_finished(out, *block.finished);
    else if (block.streaming) append_streaming(out, *block.streaming);
  }
  return out;
}

bool exceeds_markdown_limits(std::string_view text) noexcept {
  if (text.size() > kMaxBytes) return true;
  const std::size_t lines = count_newlines(text) + (!text.empty() && text.back() != '\n' ? 1 : 0);
  if (lines > kMaxLines) return true;
  // Checked every frame over the whole message, so by windows rather than line by line: a
  // line too long holds a run of kMaxLine - 1 bytes without a line feed.
  constexpr std::size_t kRun = kMaxLine - 1;
  std::size_t start = 0;
  while (text.size() - start >= kRun) {
    const void* feed = ::memrchr(text.data() + start, '\n', kRun);
    if (feed == nullptr) return start + kRun < text.size();  // its line feed or more of it follows
    start = static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1;
  }
  return false;
}

std::size_t count_newlines(std::string_view text) noexcept {
  // Eight bytes at a time: every frame counts the whole message, and a byte loop is not
  // vectorised at -O2.
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kFeeds = 0x0A0A0A0A0A0A0A0AULL,
                          kOnes = 0x0101010101010101ULL;
  std::size_t count = 0, i = 0;
  while (text.size() - i >= 8) {
    std::uint64_t sums = 0;  // one counter per byte lane, flushed before it can overflow
    for (int round = 0; round < 255 && text.size() - i >= 8; ++round, i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t x = word ^ kFeeds;  // a zero byte where the text has a line feed
      const std::uint64_t nonzero = (x & kLow7) + kLow7;
      sums += (~(nonzero | x | kLow7) >> 7) & kOnes;
    }
    const std::uint64_t pairs = (sums & 0x00FF00FF00FF00FFULL) + ((sums >> 8) & 0x00FF00FF00FF00FFULL);
    count += static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n' ? 1 : 0;
  return count;
}

bool needs_blank_separator(std::string_view earlier, std::string_view later, bool enabled, bool earlier_rendered_rows) {
  if (!enabled || !earlier_rendered_rows) return false;
  std::size_t feeds = 0;
  for (auto it = earlier.rbegin(); it != earlier.rend() && *it == '\n'; ++it) ++feeds;
  for (char c : later) {
    if (c != '\n') break;
    ++feeds;
  }
  // Pieces are rendered apart, and the renderer drops a piece's leading and trailing blank
  // lines: the blank line the source has at the junction is put back as one row.
  return feeds >= 2;
}

namespace {

// How many of the body's links its first `rows` rows point to: links are listed in row order,
// so the last row with a mark holds the highest.
std::size_t links_of_rows(const tui_text::CachedBody& body, std::size_t rows) {
  if (body.links.empty()) return 0;
  for (std::size_t i = std::min(rows, body.rows.size()); i-- > 0;) {
    std::size_t top = 0;
    for (const tui_text::RowMark& mark : body.rows[i].marks) top = std::max(top, mark.link + 1);
    if (top != 0) return std::min(top, body.links.size());
  }
  return 0;
}

// Cuts the body to its first `rows` rows and the links they point to.
void keep_rows(tui_text::CachedBody& body, std::size_t rows) {
  rows = std::min(rows, body.rows.size());
  body.links.resize(links_of_rows(body, rows));
  body.rows.erase(body.rows.begin() + static_cast<std::ptrdiff_t>(rows), body.rows.end());
}

void append_body(tui_text::CachedBody& out, tui_text::CachedBody&& later, std::size_t blank_rows) {
  const std::size_t next_line = out.rows.empty() ? 0 : out.rows.back().source_line + 1;
  const std::size_t source_shift = next_line + blank_rows;
  out.rows.reserve(out.rows.size() + blank_rows + later.rows.size());
  for (std::size_t i = 0; i < blank_rows; ++i) {
    tui_text::WrappedRow blank;
    blank.source_line = next_line;
    out.rows.push_back(std::move(blank));
  }
  const std::size_t link_shift = out.links.size();
  for (tui_text::WrappedRow& row : later.rows) {
    row.source_line += source_shift;
    for (tui_text::RowMark& mark : row.marks) mark.link += link_shift;
    out.rows.push_back(std::move(row));
  }
  out.links.insert(out.links.end(), std::make_move_iterator(later.links.begin()),
                   std::make_move_iterator(later.links.end()));
}

}  // namespace

tui_text::CachedBody join_wrapped_bodies(const tui_text::CachedBody& earlier, std::size_t earlier_rows,
                                         const tui_text::CachedBody& later, std::size_t blank_rows) {
  tui_text::CachedBody out;
  earlier_rows = std::min(earlier_rows, earlier.rows.size());
  out.rows.assign(earlier.rows.begin(), earlier.rows.begin() + static_cast<std::ptrdiff_t>(earlier_rows));
  const std::size_t links = links_of_rows(earlier, earlier_rows);
  out.links.assign(earlier.links.begin(), earlier.links.begin() + static_cast<std::ptrdiff_t>(links));
  append_body(out, tui_text::CachedBody(later), blank_rows);
  return out;
}

namespace {

// Which kind of block gave a shown reasoning text: a change of kind at one index is a change.
std::string_view finished_reasoning_label(const core::ContentBlock& block) {
  if (std::holds_alternative<core::ContentBlock::OpenAiReasoningOpaque>(block.value)) return "opaque-summary";
  if (std::holds_alternative<core::ContentBlock::CopilotReasoning>(block.value)) return "copilot-reasoning";
  return "thinking";
}

}  // namespace

std::string reasoning_signature(const InFlightTurn& message, const CardSlot& slot) {
  std::string out;
  const auto add = [&](std::string_view label, std::string_view shown) {
    out += fmt::format("{}:{}:{};", label, shown.size(), shown);
  };
  const bool whole = !slot.range_start || !slot.range_end;
  for (const InFlightBlock& block : sorted_in_flight_blocks(message)) {
    if (!whole && (block.index < *slot.range_start || block.index > *slot.range_end)) continue;
    if (block.finished) {
      const std::optional<AssistantSegment> segment = assistant_segment(*block.finished, AssistantSide::Reasoning);
      if (!segment) continue;
      if (segment->kind == AssistantSegmentKind::OpaqueReasoning) add("opaque-placeholder", segment->text);
      else add(finished_reasoning_label(*block.finished), segment->text);
    } else if (block.streaming) {
      const auto& kind = block.streaming->kind.value;
      if (std::holds_alternative<core::ContentBlockKind::Thinking>(kind)) add("thinking", block.streaming->text);
      else if (std::holds_alternative<core::ContentBlockKind::RedactedThinking>(kind)) add("opaque-placeholder", kOpaqueReasoningLabel);
      else if (std::holds_alternative<core::ContentBlockKind::OpenAiReasoningOpaque>(kind)) {
        if (!block.streaming->secondary.empty()) add("opaque-summary", block.streaming->secondary);
        else add("opaque-placeholder", kOpaqueReasoningLabel);
      } else if (std::holds_alternative<core::ContentBlockKind::CopilotReasoning>(kind)) {
        if (!block.streaming->text.empty()) add("copilot-reasoning", block.streaming->text);
        else add("opaque-placeholder", kOpaqueReasoningLabel);
      }
    }
  }
  return out;
}

std::optional<std::shared_ptr<const tui_text::CachedBody>> wrap_live_response(const LiveWrapRequest& request,
                                                                             AppState& state) {
  const ConversationView& view = *request.view;
  const CardSlot& slot = *request.slot;
  const tui_theme::Theme& theme = *request.theme;
  if (!view.in_flight) return std::nullopt;
  const InFlightTurn& message = *view.in_flight;
  const bool thinking = slot.thinking_flag == 1;

  std::string content;
  if (thinking) {
    content = reasoning_signature(message, slot);
  } else if (slot.range_start) {
    content = in_flight_text(message, std::pair{*slot.range_start, slot.range_end.value_or(*slot.range_start)});
  } else {
    content = in_flight_text(message, std::nullopt);
  }

  LiveWrapCacheType& cache = state.live_wrap_cache;
  // Plain mode never ends for the message, so a message already in it needs no check.
  const bool crossed = cache.markdown_threshold_generation(message.prompt_id) == 0 &&
      exceeds_markdown_limits(!thinking && !slot.range_start ? content : in_flight_text(message, std::nullopt));
  const bool plain = cache.note_markdown_threshold(message.prompt_id, crossed) != 0;

  const std::uint8_t expanded = card_expanded(slot, view) ? 1 : 0;
  const LiveWrapKey key{view.render_generation, card_key_of(slot), request.width, request.wrap_flag, expanded,
                        request.derivation, static_cast<std::uint8_t>(request.math), plain};
  std::optional<LiveWrapEntry> entry = cache.entry(key);
  const bool taken_over = !entry;
  if (!entry) entry = cache.take_pre_plain_mode_entry(key);

  if (!taken_over && entry->prompt_id == message.prompt_id && entry->content == content && entry->body) {
    return entry->body;
  }
  if (entry && entry->prompt_id != message.prompt_id) entry.reset();

  CardRenderContext context;
  context.theme = &theme;
  context.view = &view;
  context.expanded = expanded;
  context.math = request.math ? 1 : 0;
  const auto card_wrap = [&] {
    count_wrap_computed();
    rendered_bytes += content.size();
    return make_card(slot, &view)->wrap(request.width, theme, request.wrap_flag, context);
  };

  LiveWrapEntry next;
  next.prompt_id = message.prompt_id;
  next.plain_mode = plain;
  if (thinking) {
    next.body = share(card_wrap());
    next.content = std::move(content);
    std::shared_ptr<const tui_text::CachedBody> body = next.body;
    cache.insert(key, std::move(next));
    return body;
  }

  const std::string_view text = content;
  const std::size_t stable = stable_prefix_of(text);
  std::size_t reuse = 0;
  if (entry) {
    const std::size_t n = std::min(stable, entry->stable_prefix);
    if (entry->content.size() >= n && text.substr(0, n) == std::string_view(entry->content).substr(0, n)) reuse = n;
  }
  // An entry that appended in markdown had no fence open at its stable end, and its setext end
  // lies within it, so the scan resumes there. Plain mode never reads the scan.
  const bool resume = entry && !entry->plain_mode && reuse > 0 && reuse == entry->stable_prefix;
  const Scan s = plain ? Scan{} : resume ? scan(text, reuse, stable, reuse, entry->setext_end) : scan(text, reuse, stable);
  const bool plain_began = plain && entry && !entry->plain_mode;
  // A bold run left open across the reused lines would change how they render.
  const bool stars_balanced = s.stars_after_reuse % 2 == 0;
  const bool append = entry && s.setext_end <= entry->setext_end && (!crossed || entry->plain_mode) && !plain_began &&
                      !(entry->fence && !s.open_fence_content) && !ends_with_unterminated_underline(text) &&
                      stars_balanced && !s.open_fence_content && !s.fence_open_at_stable;

  tui_text::CachedBody body;
  std::size_t stable_rows = 0;
  const auto prefix_rows = [&]() -> std::size_t {
    if (reuse == entry->stable_prefix) return entry->line_count;
    rendered_bytes += reuse;
    return render_piece(text.substr(0, reuse), theme, request.width, entry->plain_mode).rows.size();
  };
  // The entry's body, to extend in place when nothing else holds it (the layout cache lets go
  // of the streaming card's old body before asking): the rows of the stable text are then never
  // copied again. Anyone still holding it gets a copy instead, so a body never changes under a
  // reader.
  std::shared_ptr<const tui_text::CachedBody> owned;
  const auto base_body = [&](std::size_t kept) -> tui_text::CachedBody& {
    const long holders = taken_over ? 1 : 2;  // this call's copy of the entry, and the cache's
    if (entry->body && entry->body.use_count() == holders) {
      owned = entry->body;
      entry->body.reset();
      // Every body in the live cache was made here as a mutable object (see `share`).
      auto& body_in_place = const_cast<tui_text::CachedBody&>(*owned);
      keep_rows(body_in_place, kept);
      return body_in_place;
    }
    return body = join_wrapped_bodies(*entry->body, kept, tui_text::CachedBody{}, 0);
  };
  const auto append_tail = [&](bool as_plain) {
    const std::size_t kept = reuse == 0 ? 0 : prefix_rows();
    const std::string_view middle = text.substr(reuse, stable - reuse);
    const std::string_view last = text.substr(stable);
    tui_text::CachedBody mid_body = render_piece(middle, theme, request.width, as_plain);
    tui_text::CachedBody last_body = render_piece(last, theme, request.width, as_plain);
    const std::size_t blank1 = needs_blank_separator(text.substr(0, reuse), middle, !as_plain, kept > 0) ? 1 : 0;
    tui_text::CachedBody& out = base_body(kept);
    if (!mid_body.rows.empty()) append_body(out, std::move(mid_body), blank1);
    stable_rows = out.rows.size();
    const std::size_t blank2 =
        needs_blank_separator(text.substr(0, stable), last, !as_plain, stable_rows > 0) ? 1 : 0;
    if (!last_body.rows.empty()) append_body(out, std::move(last_body), blank2);
  };

  if (!plain && !append) {
    body = card_wrap();
    stable_rows = 0;
    next.stable_prefix = 0;
  } else if (plain) {
    if (!entry || !entry->plain_mode) {
      body = render_piece(text.substr(0, stable), theme, request.width, true);
      stable_rows = body.rows.size();
      append_body(body, render_piece(text.substr(stable), theme, request.width, true), 0);
    } else {
      append_tail(true);
    }
    next.stable_prefix = stable;
  } else {
    append_tail(false);
    next.stable_prefix = stable;
  }
  next.content = std::move(content);
  next.setext_end = s.setext_end;
  next.line_count = stable_rows;
  if (s.open_fence_content) next.fence = LiveFence{*s.open_fence_content, s.language, std::nullopt, 0};
  next.body = owned ? std::move(owned) : share(std::move(body));
  std::shared_ptr<const tui_text::CachedBody> out = next.body;
  cache.insert(key, std::move(next));
  return out;
}

std::uint64_t live_rendered_bytes() noexcept { return rendered_bytes; }

}  // namespace ow::cli::tui
