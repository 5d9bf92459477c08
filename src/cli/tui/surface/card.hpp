// The card contract between the surface and the card types, and the chrome every card shares:
// the common body painter over cached lines, the head's expansion indicator, character-range
// highlighting and a row painter for spans. A card is built per use from the view, holds its
// key and indexes into the view, and never copies conversation text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cli/tui/surface/surface_types.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/wrap/cached_body.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

inline constexpr std::uint8_t kNoThemeToken = 69;

struct CardRenderContext {
  const tui_text::WrappedRow* cached_lines = nullptr;  // the card's wrapped body from the layout cache
  std::uint64_t cached_line_count = 0;
  ::ow::tui::Style base_style;
  const tui_theme::Theme* theme = nullptr;
  const ConversationView* view = nullptr;
  std::uint8_t head_background = kNoThemeToken;
  std::uint8_t focused = 0;
  std::uint8_t expanded = 0;
  std::uint8_t math = 0;

  bool has_cached_lines() const noexcept { return cached_lines != nullptr; }
};

// The operations in the order the painter relies on; the defaults are the shared ones.
class Card {
 public:
  explicit Card(CardKey key) noexcept : key_(key) {}
  virtual ~Card() = default;

  virtual CardKey key() const { return key_; }
  virtual CardLifecycle lifecycle(const CardRenderContext& context) const;
  virtual void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const;
  virtual void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const = 0;
  virtual std::uint16_t head_height() const { return 1; }
  virtual tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                                    const CardRenderContext& context) const = 0;
  // The cached line count when the context has the lines, else the card's own wrap; at most 65535.
  virtual std::uint16_t body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const;

 private:
  CardKey key_;
};

// Head plus body, saturating at 65535.
std::uint16_t card_height(const Card& card, std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context);

// A character range [start, end) of one wrapped body line: a selection's part on that line.
struct LineCharRange {
  std::uint64_t line = 0;
  std::size_t start = 0, end = 0;
  friend bool operator==(const LineCharRange&, const LineCharRange&) = default;
};

void render_cached_lines(const tui_text::WrappedRow* lines, std::uint64_t line_count, ::ow::tui::Rect area,
                         ::ow::tui::Buffer& buffer, const CardRenderContext& context, const CardKey& key,
                         std::uint16_t first_row);
void render_body_common(const tui_text::WrappedRow* lines, std::uint64_t line_count, ::ow::tui::Rect area,
                        ::ow::tui::Buffer& buffer, const CardRenderContext& context, const CardKey& key);
void push_expansion_indicator(::ow::tui::Line& line, const CardRenderContext& context);
// The context's theme, or the default one when it carries none.
const tui_theme::Theme& theme_of(const CardRenderContext& context);
// A card's one-line head, on the head background the context asks for.
void render_head_line(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context,
                      ::ow::tui::Line line);
::ow::tui::Line highlight_char_range(const ::ow::tui::Line& line, std::size_t start, std::size_t end,
                                     const ::ow::tui::Style& style);
void push_char_range_span(std::vector<::ow::tui::Span>& spans, std::string_view text, std::size_t start,
                          std::size_t end, const ::ow::tui::Style& style);
void paint_spans_row(::ow::tui::Buffer& buffer, ::ow::tui::Rect area, std::span<const ::ow::tui::Span> spans);

// The stand-in for kinds whose own card type does not exist yet: a head with the kind's label
// and the expansion indicator, and the entry's main text, sanitized and wrapped.
class PlainCard final : public Card {
 public:
  PlainCard(CardKey key, CardSlot slot) noexcept : Card(key), slot_(slot) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

 private:
  CardSlot slot_;
};

// Whether the card is shown expanded: its explicit state, else its default (file-editing tool
// calls start expanded when the view says so).
bool card_expanded(const CardSlot& slot, const ConversationView& view);

std::string_view plain_card_label(CardKind kind) noexcept;
// The text a plain card shows for a slot, before `sanitize`; empty for a missing entry.
std::string plain_card_text(const CardSlot& slot, const ConversationView& view);
// The card type of a slot's kind; kinds without their own type get the plain card. Without the
// view an assistant error shown whole cannot be told apart and reads as finished text.
std::unique_ptr<Card> make_card(const CardSlot& slot, const ConversationView* view = nullptr);

}  // namespace ow::cli::tui
