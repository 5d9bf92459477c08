// The two reference cards a width change wraps again: a language-server status card of 50
// running servers and 8 failing identities, and a model-options card of 20 declarations, each
// wrapped at 120 columns. Goal: under 0.5 ms each.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;

const tui_theme::Theme& bench_theme() {
  static const tui_theme::Theme theme =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return theme;
}

core::LspStatusResponse big_status() {
  core::LspStatusResponse s;
  for (int i = 0; i < 50; ++i) {
    core::LspActiveServer server{fmt::format("server-{}", i % 40), fmt::format("/usr/local/bin/language-server-{}", i),
                                 fmt::format("/work/project/module_{}", i), core::LspPoolStateKnown::active,
                                 std::nullopt, std::nullopt};
    if (i % 10 == 3) {
      server.failure = "child exited with status 1";
      server.negative_cache_until = base::Timestamp{1767225600 + i, 0};
    }
    s.active.push_back(std::move(server));
  }
  for (int i = 0; i < 8; ++i) {
    core::LspServerFailureGroupV1 group{fmt::format("server-{}", i), "cmd", fmt::format("/work/project/module_{}", i), {}};
    for (int e = 0; e < 3; ++e) {
      group.events.push_back(core::LspServerFailureEventV1{base::Timestamp{1767225600 + i * 60 + e, 0},
                                                           core::LspFailureKindKnown::timeout,
                                                           core::LspFailureOperationKnown::diagnostics,
                                                           core::LspFailurePhaseKnown::request, std::nullopt});
    }
    s.failure_history.push_back(std::move(group));
  }
  return s;
}

core::ModelOptionsStateSnapshotV1 big_options() {
  core::ModelOptionsStateSnapshotV1 s;
  for (int i = 0; i < 20; ++i) {
    const core::RequestOptionKey key = *core::RequestOptionKey::make(fmt::format("option_{}", i));
    if (i % 2 == 0) {
      core::RequestOptionDeclaration d = core::RequestOptionDeclaration::make(key, core::RequestOptionValueKind::Enum);
      for (const char* v : {"low", "medium", "high", "maximum"}) d.add_accepted_value(*core::BoundedRequestOptionString::make(v));
      s.declarations.push_back(std::move(d));
      s.effective.map.insert(key, core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make("medium")));
      s.defaults.insert(key, core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make("medium")));
    } else {
      s.declarations.push_back(core::RequestOptionDeclaration::make(key, core::RequestOptionValueKind::Boolean));
      if (i % 3 == 0) {
        s.assignments.insert(key, core::RequestOptionValue::boolean(true));
        s.effective.map.insert(key, core::RequestOptionValue::boolean(true));
      }
    }
  }
  return s;
}

void wrap_side_card(benchmark::State& bench, CardAnchoredItem item) {
  AppState s;
  s.card_anchored_items.push_back(std::move(item));
  const ConversationView view = ConversationView::from_app_state(s);
  const CardSlot slot = card_keys(view, {}).back();
  const std::unique_ptr<Card> card = make_card(slot, &view);
  CardRenderContext context;
  context.theme = &bench_theme();
  context.view = &view;
  std::size_t rows = 0;
  for (auto _ : bench) {
    const tui_text::CachedBody body = card->wrap(120, bench_theme(), 0, context);
    rows = body.rows.size();
    benchmark::DoNotOptimize(rows);
  }
  bench.counters["rows"] = static_cast<double>(rows);
}

void BM_LspStatusCardWrap(benchmark::State& bench) {
  wrap_side_card(bench, CardAnchoredItem::lsp_status_record(0, 0, big_status()));
}
BENCHMARK(BM_LspStatusCardWrap)->Unit(benchmark::kMicrosecond);

void BM_ModelOptionsCardWrap(benchmark::State& bench) {
  wrap_side_card(bench, CardAnchoredItem::model_options_record(0, 0, "openai/gpt-5(high)", big_options()));
}
BENCHMARK(BM_ModelOptionsCardWrap)->Unit(benchmark::kMicrosecond);

}  // namespace
