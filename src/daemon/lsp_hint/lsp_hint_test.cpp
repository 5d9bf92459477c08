// The language-server hint: latch keys at the hashing edge, the decisions over a catalog of two
// custom servers for one kind of file, and the latch and reminder each decision leaves.
#include "daemon/lsp_hint/lsp_hint.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.hpp"

namespace ow::daemon::lsp_hint {
namespace {

using D = LspHintDecision;

TEST(LspHintLatch, KeysHashPast238Bytes) {
  const std::string at_edge(238, 'a');
  const std::string past_edge(239, 'a');
  EXPECT_EQ(latch_key("clangd"), "builtin.lsp.card.clangd");
  EXPECT_EQ(latch_key(at_edge), "builtin.lsp.card." + at_edge);
  EXPECT_EQ(latch_key(at_edge).size(), 255u);
  EXPECT_EQ(latch_key(past_edge), fmt::format("builtin.lsp.card.{:016x}", base::fnv1a64(past_edge)));
  EXPECT_EQ(latch_key(past_edge).size(), 17u + 16u);
  // The hash is zero-padded to 16 digits.
  EXPECT_EQ(fmt::format("{:016x}", std::uint64_t{0xab}), "00000000000000ab");
  EXPECT_EQ(latch_delta("clangd"), (core::StateDelta{core::StateDelta::ScratchWrite{
                                       core::ScratchPad::session, "builtin.lsp.card.clangd", "checked"}}));
}

config::LspServerOverride server(std::string command) {
  config::LspServerOverride o;
  o.command = std::move(command);
  o.file_types = std::vector<std::string>{"zz"};
  o.root_markers = std::vector<std::string>{"zz.toml"};
  return o;
}

D missing(const std::string& name, bool suppressed) {
  return {D::Missing{name, name + "-ls", {}, ".zz", suppressed}};
}

TEST(LspHintDecisions, AtMostOneReminderAndNoneBesideAWorkingServer) {
  const lsp::ServerOverrides overrides = {{"alpha", server("alpha-ls")}, {"beta", server("beta-ls")}};
  struct Row {
    std::string_view label;
    std::set<std::string> latched;
    std::set<std::string, std::less<>> decided;
    std::set<std::string> inapplicable;
    std::set<std::string> programs;
    std::vector<D> decisions;
  };
  const Row rows[] = {
      {"neither resolves: the first speaks", {}, {}, {}, {}, {missing("alpha", false), missing("beta", true)}},
      {"one resolves: the other is silent", {}, {}, {}, {"beta-ls"}, {missing("alpha", true), {D::Available{"beta"}}}},
      {"both resolve", {}, {}, {}, {"alpha-ls", "beta-ls"}, {{D::Available{"alpha"}}, {D::Available{"beta"}}}},
      {"a latched server is skipped", {"alpha"}, {}, {}, {}, {{D::Skip{}}, missing("beta", false)}},
      {"decided earlier in the turn", {}, {"alpha", "beta"}, {}, {}, {{D::Skip{}}, {D::Skip{}}}},
      {"an inapplicable server neither speaks nor silences", {}, {}, {"alpha"}, {"alpha-ls"},
       {{D::NotApplicable{"alpha"}}, missing("beta", false)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LspHintQuery query;
    query.file = "/p/src/main.ZZ";
    query.extension = "zz";
    query.overrides = &overrides;
    query.latched = [&](std::string_view name) { return row.latched.contains(std::string(name)); };
    query.decided = &row.decided;
    query.applicable = [&](const lsp::CatalogSelection& s) { return !row.inapplicable.contains(s.id); };
    query.resolves = [&](std::string_view command) { return row.programs.contains(std::string(command)); };
    EXPECT_EQ(lsp_hint_decisions(query), row.decisions);
  }
}

TEST(LspHintDecisions, TheFileKindIsTheExtensionOrThePath) {
  lsp::ServerOverrides overrides = {{"make-ls", server("make-ls")}};
  overrides["make-ls"].file_types = std::vector<std::string>{"Makefile"};
  LspHintQuery query;
  query.file = "/p/sub/Makefile";
  query.overrides = &overrides;
  EXPECT_EQ(lsp_hint_decisions(query),
            (std::vector<D>{{D::Missing{"make-ls", "make-ls", {}, "/p/sub/Makefile", false}}}));
  EXPECT_TRUE(lsp_hint_decisions({.file = "/p/a.unknown-kind", .extension = "unknown-kind"}).empty());
}

TEST(LspHintDeferredEntry, TheLatchAlwaysAndTheReminderOnlyWhenItSpeaks) {
  EXPECT_EQ(deferred_entry({D::Skip{}}), std::nullopt);
  EXPECT_EQ(deferred_entry({D::NotApplicable{"alpha"}}), std::nullopt);
  const std::optional<DeferredEntry> available = deferred_entry({D::Available{"alpha"}});
  ASSERT_TRUE(available);
  EXPECT_EQ(available->deltas, std::vector<core::StateDelta>{latch_delta("alpha")});
  EXPECT_FALSE(available->reminder);
  EXPECT_FALSE(available->event);
  const std::optional<DeferredEntry> silent = deferred_entry(missing("beta", true));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->deltas, std::vector<core::StateDelta>{latch_delta("beta")});
  EXPECT_FALSE(silent->reminder);

  const std::optional<DeferredEntry> spoken = deferred_entry({D::Missing{"clangd", "clangd", {"clangd-14"}, ".cpp", false}});
  ASSERT_TRUE(spoken && spoken->reminder && spoken->event);
  EXPECT_EQ(spoken->deltas, std::vector<core::StateDelta>{latch_delta("clangd")});
  const core::SystemReminder& r = std::get<core::Message::SystemReminder>(spoken->reminder->value).reminder;
  EXPECT_EQ(r.slug, "lsp-server-missing");
  EXPECT_EQ(r.display_name, "Language server missing");
  EXPECT_EQ(r.body, "LSP `clangd` not found for working with `.cpp` files (expected command `clangd`; aliases clangd-14).");
  EXPECT_EQ(r.reason, core::SystemReminderReason(
                          core::KnownSystemReminderReason::LspServerMissing{"clangd", "clangd", {"clangd-14"}, ".cpp"}));
  const auto* event = spoken->event->get_if<core::DaemonEvent::SystemReminder>();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->slug, "lsp-server-missing");
  EXPECT_EQ(event->body, r.body);
  EXPECT_EQ(event->emitted_at, r.emitted_at);
}

}  // namespace
}  // namespace ow::daemon::lsp_hint
