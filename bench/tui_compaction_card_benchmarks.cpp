// The compaction marker card: the first wrap of an expanded report (markdown built and rendered,
// then wrapped) with 200 todos and 100 included files, at 120 columns. Goal: under 2 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/compaction_marker_card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;

entry::CompactionMarker big_marker() {
  entry::CompactionMarker m{"c", "The work so far, in a few sentences of summary.", false, "completed", {}};
  for (std::uint64_t i = 1; i <= 200; ++i) {
    core::TodoSnapshot t;
    t.id = i;
    t.title = fmt::format("todo number {} with some_words (and marks)", i);
    t.description = i % 3 == 0 ? "a description of the work" : "";
    t.status = i % 4 == 0 ? core::TodoStatus::done : core::TodoStatus::pending;
    t.emitted_at = rl::Timestamp::from_unix_millis(static_cast<std::int64_t>(i) * 1000);
    if (i > 1) t.dependencies = {i - 1};
    m.reattachment.todos.push_back(std::move(t));
  }
  for (int i = 0; i < 100; ++i) m.reattachment.files.push_back({fmt::format("/work/project/src/module_{}/file_{}.cpp", i / 10, i), 4096u + i});
  return m;
}

void BM_CompactionReportFirstWrap(benchmark::State& bench) {
  static const tui_theme::Theme theme =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  AppState s;
  push_client_card(s, entry::UserPrompt{"p"});
  push_client_card(s, big_marker());
  const ConversationView view = ConversationView::from_app_state(s);
  const CardSlot slot = card_keys(view, {}).back();
  const std::unique_ptr<Card> card = make_card(slot, &view);
  CardRenderContext context;
  context.theme = &theme;
  context.view = &view;
  context.expanded = 1;
  std::size_t rows = 0;
  for (auto _ : bench) {
    const tui_text::CachedBody body = card->wrap(120, theme, 0, context);
    rows = body.rows.size();
    benchmark::DoNotOptimize(rows);
  }
  bench.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CompactionReportFirstWrap)->Unit(benchmark::kMicrosecond);

}  // namespace
