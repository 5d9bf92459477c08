#include "cli/tui/surface/lsp_status_card.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "cli/tui/surface/card_drawing_testing.hpp"

namespace ow::cli::tui::lsp_status_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using Rows = std::vector<std::string>;

base::Timestamp at(std::string_view text) { return *base::parse_rfc3339(text); }

core::LspActiveServer running(std::string name, std::string command, std::string root = "/work/app",
                              core::LspPoolState state = core::LspPoolStateKnown::active) {
  return core::LspActiveServer{std::move(name), std::move(command), std::move(root), state, std::nullopt, std::nullopt};
}

core::LspCatalogServer catalog(std::string name, std::string command, std::optional<std::string> dir = std::nullopt,
                               std::optional<std::string> superseded_by = std::nullopt) {
  return core::LspCatalogServer{std::move(name), std::nullopt, {}, std::move(command), std::move(dir),
                                std::move(superseded_by)};
}

core::LspServerFailureGroupV1 failures(std::string name, std::string root, std::vector<std::string_view> times) {
  core::LspServerFailureGroupV1 g{std::move(name), "cmd", std::move(root), {}};
  for (const std::string_view t : times) {
    g.events.push_back(core::LspServerFailureEventV1{at(t), core::LspFailureKindKnown::child_exited,
                                                     core::LspFailureOperationKnown::diagnostics,
                                                     core::LspFailurePhaseKnown::request, std::nullopt});
  }
  return g;
}

DrawnCard draw(core::LspStatusResponse status, std::uint16_t width = 120, DrawOptions options = {}) {
  Conversation c;
  c.state.card_anchored_items.push_back(CardAnchoredItem::lsp_status_record(0, 4, std::move(status)));
  return draw_only_card(c, width, options);
}

TEST(LspStatusCard, Rows) {
  core::LspActiveServer failed = running("rust-analyzer", "rust-analyzer");
  failed.state = core::LspPoolStateKnown::failed;
  failed.failure = "crashed";
  failed.negative_cache_until = at("2026-01-02T03:04:05.250Z");
  core::LspStatusResponse s;
  s.active = {running("pyright", "pyright-langserver", "/work/app"), running("pyright", "pyright-langserver", "/work/lib"),
              failed, running("gopls", "gopls", "/w", core::LspPoolStateKnown::spawning),
              running("clangd", "clangd", "/w", core::LspPoolState::unknown("warming"))};
  s.installed = {catalog("tsserver", "typescript-language-server", "web"), catalog("pylsp", "pylsp", std::nullopt, "pyright")};
  s.missing = {catalog("zls", "zls", "zig")};
  EXPECT_EQ(draw(s).rows, (Rows{
                              "Language servers",
                              "✓ pyright (at /work/app)               (found: pyright-langserver)",
                              "✓ pyright (at /work/lib)               (found: pyright-langserver)",
                              "! rust-analyzer                        (found: rust-analyzer) (crashed; retry after "
                              "2026-01-02T03:04:05Z)",
                              "✓ gopls (spawning)                     (found: gopls)",
                              "✓ clangd (warming)                     (found: clangd)",
                              "✓ tsserver (idle)                      (found: typescript-language-server, for: ./web)",
                              "✗ pylsp (idle) (superseded by pyright) (found: pylsp)",
                              "✗ zls                                  (needs: zls, for: ./zig)",
                          }));
}

TEST(LspStatusCard, NoneRunningAndGlyphColours) {
  core::LspStatusResponse s;
  s.missing = {catalog("zls", "zls")};
  const DrawnCard drawn = draw(s);
  EXPECT_EQ(drawn.rows, (Rows{"Language servers", "none running", "✗ zls (needs: zls)"}));
  EXPECT_EQ(drawn.buffer.cell({0, 1})->fg, tk::Color(tk::NamedColor::DarkGray));
  EXPECT_EQ(drawn.buffer.cell({0, 2})->fg, tk::Color(tk::NamedColor::Red));
  EXPECT_EQ(drawn.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::Cyan));
  EXPECT_EQ(draw(s, 120, {.focused = true}).buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::LightMagenta));
}

TEST(LspStatusCard, FailureHistory) {
  core::LspStatusResponse s;
  s.active = {running("pyright", "p")};
  // Twelve failing identities, every second one an hour later than the one before; one more
  // with no events, which is neither listed nor counted.
  for (int i = 0; i < 12; ++i) {
    s.failure_history.push_back(failures(fmt::format("s{}", i), "/r", {fmt::format("2026-01-01T{:02}:00:00Z", i)}));
  }
  s.failure_history.push_back(failures("quiet", "/r", {}));
  const Rows rows = draw(s, 200).rows;
  ASSERT_EQ(rows.size(), 1u + 1 + 1 + 8 + 1);
  EXPECT_EQ(rows[2], "recent failures (daemon lifetime)");
  // Failure rows have no command column.
  EXPECT_EQ(rows[3], "! s11 (at /r) (last child_exited in request at 2026-01-01T11:00:00Z (1 retained))");
  EXPECT_TRUE(rows[10].starts_with("! s4 (at /r)"));
  EXPECT_EQ(rows[11], "… 4 more identity histories omitted (bounded display)");
}

TEST(LspStatusCard, EqualFailureTimesKeepSnapshotOrder) {
  core::LspStatusResponse s;
  s.failure_history = {failures("a", "/r", {"2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z"}),
                       failures("b", "/r", {"2026-01-01T10:00:00Z"}), failures("c", "/r", {"2026-01-01T11:00:00Z"})};
  const Rows rows = draw(s, 200).rows;
  ASSERT_EQ(rows.size(), 6u);
  // Newest first; of a and b, equal at 10:00, the later in the snapshot comes first.
  EXPECT_TRUE(rows[3].starts_with("! c ")) << rows[3];
  EXPECT_TRUE(rows[4].starts_with("! b ")) << rows[4];
  EXPECT_TRUE(rows[5].starts_with("! a ")) << rows[5];
  EXPECT_NE(rows[5].find("(2 retained)"), std::string::npos);
}

TEST(LspStatusCard, ContinuationRowsIndentedAndGolden) {
  core::LspActiveServer failed = running("rust-analyzer", "rust-analyzer");
  failed.failure = "crashed";
  failed.negative_cache_until = at("2026-01-02T03:04:05Z");
  core::LspStatusResponse s;
  s.active = {running("pyright", "pyright-langserver"), failed};
  s.missing = {catalog("zls", "zls", "zig")};
  const DrawnCard drawn = draw(s, 36);
  for (std::size_t i = 1; i < drawn.rows.size(); ++i) {
    const std::string& row = drawn.rows[i];
    EXPECT_TRUE(row.starts_with("✓") || row.starts_with("!") || row.starts_with("✗") || row.starts_with("  ")) << row;
  }
  EXPECT_TRUE(tk::testing::matches_snapshot(drawn.buffer, snapshot("lsp_status_36")));
}

TEST(LspStatusCard, KeyWithoutRecordIsEmpty) {
  Conversation c;
  const ConversationView view = c.view();
  CardRenderContext context;
  context.view = &view;
  EXPECT_EQ(LspStatusCard(CardKey{CardKeyTag::LspStatusRecord, 0, 0, 12, 0}).body_height(40, 0, context), 0);
  EXPECT_EQ(LspStatusCard(CardKey::entry(0, 0)).body_height(40, 0, context), 0);
}

}  // namespace
}  // namespace ow::cli::tui::lsp_status_card_test
