// The native compaction records: spans, fingerprints, carriers, occupancy, the reconstruction
// of the logical source over crafted logs, and the compatibility identities.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "account_files/testing/account_fixtures.hpp"
#include "codex_auth/refresh.hpp"
#include "core/ids/directories.hpp"
#include "providers/factory.hpp"
#include "providers/openai_responses/codex.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "daemon/compaction/native/identity.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native/source.hpp"

namespace ow::daemon::compaction::native {
namespace {

using M = core::Message;
using Kind = NativeSourceError::Kind;

M user(std::string text) {
  M::User u;
  u.content = std::move(text);
  u.emitted_at = base::Timestamp::from_unix_millis(1'700'000'000'000);
  return M{std::move(u)};
}

M reminder(std::string body) {
  core::SystemReminder r;
  r.slug = "goal-reminder";
  r.display_name = "Goal";
  r.body = std::move(body);
  r.emitted_at = base::Timestamp::from_unix_millis(1'700'000'000'000);
  return M{M::SystemReminder{std::move(r)}};
}

M local_command(std::string command) {
  M::LocalCommand c;
  c.command = std::move(command);
  c.shared_with_agent = true;
  return M{std::move(c)};
}

M cleared() { return M{M::ContextCleared{}}; }

core::NativeCompatibilityV1 codex_identity() {
  core::NativeCompatibilityV1 c;
  c.catalog_name = "codex";
  c.endpoint = "https://chatgpt.com/backend-api/codex";
  c.wire_model = "gpt-5.6-sol";
  c.context_window = 372000;
  c.protocol = "responses_trigger_v1";
  c.credential_scope_fingerprint = core::credential_scope_fingerprint("codex", "x");
  return c;
}

providers::NativeCompactionResult compaction_result() {
  boost::json::object opaque{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "opaque"}};
  providers::NativeCompactionResult result;
  result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
  return result;
}

// A boundary over `span` (ordinal, message) pairs, built the way the orchestrator builds one.
M boundary_over(const std::vector<OrdinalMessage>& span, std::uint64_t clear,
                std::vector<std::pair<std::string, rl::Json>> snapshots = {}) {
  const core::CompactionId id = core::CompactionId::new_v7();
  auto source = source_span(span, clear);
  EXPECT_TRUE(source.has_value());
  auto manifest = carrier_manifest_with_snapshots(id, span, snapshots);
  EXPECT_TRUE(manifest.has_value());
  auto built = build_boundary(id, compaction_result(), codex_identity(), *source, *manifest, std::string(64, 'a'));
  EXPECT_TRUE(built.has_value());
  return *built;
}

std::vector<history::DurableHistoryEntry> records_of(const std::vector<std::optional<M>>& messages) {
  std::vector<history::DurableHistoryEntry> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    history::DurableHistoryEntry e;
    e.ordinal = i;
    e.message = messages[i];
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<OrdinalMessage> tagged(const std::vector<M>& messages, std::uint64_t first = 0) {
  std::vector<OrdinalMessage> out;
  for (std::size_t i = 0; i < messages.size(); ++i) out.emplace_back(first + i, messages[i]);
  return out;
}

core::NativeCompactionBoundaryV1& boundary_of(M& m) { return std::get<M::NativeCompactionBoundaryV1>(m.value).boundary; }

TEST(NativeRecords, EmptySpanDigestsTheEmptyArray) {
  auto span = source_span({}, 7);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->start_ordinal, 7u);
  EXPECT_EQ(span->end_ordinal, 7u);
  EXPECT_EQ(span->clear_barrier_ordinal, 7u);
  EXPECT_EQ(span->digest, base::hex_encode(base::sha256(std::string_view("[]"))));
}

TEST(NativeRecords, TurnFingerprintIgnoresHistoryAndTools) {
  const core::CompactionId boundary = core::CompactionId::new_v7();
  providers::TurnRequest base = providers::TurnRequest::make({user("a")}, config::ModelConfig{.name = "m"}, std::nullopt);
  base.instructions = "be brief";
  const std::string reference = *turn_request_fingerprint(base, boundary);
  struct Row {
    const char* change;
    std::function<void(providers::TurnRequest&, core::CompactionId&)> apply;
    bool same;
  };
  const std::vector<Row> rows = {
      {"history", [](auto& r, auto&) { r.messages.push_back(user("b")); }, true},
      {"tool choice", [](auto& r, auto&) { r.tool_choice = core::ToolChoice{}; }, true},
      {"system prompt", [](auto& r, auto&) { r.instructions = "be long"; }, false},
      {"no system prompt", [](auto& r, auto&) { r.instructions.reset(); }, false},
      {"model", [](auto& r, auto&) { r.model.name = "n"; }, false},
      {"exposure plan", [](auto& r, auto&) { r.tools = core::ToolExposurePlan{}; }, false},
      {"boundary", [](auto&, auto& id) { id = core::CompactionId::new_v7(); }, false},
  };
  for (const Row& row : rows) {
    providers::TurnRequest changed = base;
    core::CompactionId id = boundary;
    row.apply(changed, id);
    EXPECT_EQ(*turn_request_fingerprint(changed, id) == reference, row.same) << row.change;
  }
}

TEST(NativeRecords, CarriersAreDaemonContextThenSnapshots) {
  const core::CompactionId id = core::CompactionId::new_v7();
  auto none = carrier_manifest_with_snapshots(id, tagged({user("a")}), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(none->digest, core::digest_json_text("[]"));

  std::vector<std::pair<std::string, rl::Json>> snapshots = {{"todo_snapshot", rl::Json(1)}, {"plan", rl::Json("p")}};
  auto four = carrier_manifest_with_snapshots(id, tagged({user("a"), reminder("r"), local_command("ls")}), snapshots);
  ASSERT_TRUE(four.has_value());
  ASSERT_EQ(four->entries.size(), 4u);
  const std::vector<std::string> kinds = {"provider_visible_daemon_context", "provider_visible_daemon_context",
                                          "todo_snapshot", "plan"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(four->entries[i].ordinal, i);
    EXPECT_EQ(four->entries[i].kind, kinds[i]);
  }
  EXPECT_EQ(rl::from_value<M>(four->entries[1].payload), local_command("ls"));

  M boundary = boundary_over(tagged({reminder("r")}), 0);
  auto projected = project_carriers(boundary_of(boundary));
  ASSERT_TRUE(projected.has_value());
  ASSERT_EQ(projected->size(), 1u);
  EXPECT_EQ((*projected)[0].first, boundary_of(boundary).compaction_id.to_string() + ":0");
  EXPECT_EQ((*projected)[0].second, reminder("r"));

  boundary_of(boundary).protocol_version = 2;
  EXPECT_EQ(project_carriers(boundary_of(boundary)).error(), (NativeSourceError{Kind::boundary_invalid, 0}));

  core::NativeCarrierManifestV1 broken = *core::NativeCarrierManifestV1::make(
      id, {core::NativeCarrierManifestEntryV1{id, 0, "k", rl::Json("not a message")}});
  const NativeSourceError error = project_manifest(broken).error();
  EXPECT_EQ(error.display(), "native carrier manifest entry " + id.to_string() + ":0 is not a Message");
}

TEST(NativeRecords, Occupancy) {
  M boundary = boundary_over(tagged({user("a")}), 0);
  const core::CompactionId id = boundary_of(boundary).compaction_id;
  const M marker{M::NativeMeasurementMarkerV1{{id, std::string(64, 'b')}}};
  const M observation{M::NativeMeasurementObservationV1{{id, std::string(64, 'b'), 1200, 300}}};
  const M later{M::NativeMeasurementObservationV1{{id, std::string(64, 'b'), 1500, 310}}};
  const M foreign{M::NativeMeasurementObservationV1{{core::CompactionId::new_v7(), std::string(64, 'b'), 9, 9}}};
  using K = NativeOccupancy::Kind;
  struct Row {
    const char* name;
    std::vector<M> history;
    std::optional<K> kind;
    std::uint32_t input = 0;
  };
  const std::vector<Row> rows = {
      {"no boundary", {user("a")}, std::nullopt},
      {"fresh boundary", {user("a"), boundary}, K::unmeasured},
      {"marker", {boundary, marker}, K::needs_portable_conversion},
      {"marker then observation", {boundary, marker, observation}, K::measured, 1200},
      {"latest observation wins", {boundary, marker, observation, marker, later}, K::measured, 1500},
      {"other boundary's observation", {boundary, marker, foreign}, K::needs_portable_conversion},
      {"fencepost after it", {boundary, M{M::CompactionFencepost{}}}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto occupancy = native_occupancy(row.history);
    EXPECT_EQ(occupancy.has_value(), row.kind.has_value()) << row.name;
    if (!occupancy || !row.kind) continue;
    EXPECT_EQ(occupancy->kind, *row.kind) << row.name;
    EXPECT_EQ(occupancy->boundary_id, id) << row.name;
    EXPECT_EQ(occupancy->input_tokens, row.input) << row.name;
  }
}

// Logs of (ordinal = position) records, each with the logical source it must yield or the
// error it must stop with.
TEST(LogicalSource, CraftedLogs) {
  struct Row {
    std::string name;
    std::vector<std::optional<M>> log;
    std::vector<std::string> expected;   // user texts / reminder bodies, or empty with an error
    std::optional<NativeSourceError> error;
    std::optional<std::uint64_t> clear;
  };
  auto texts = [](const LogicalSource& source) {
    std::vector<std::string> out;
    for (const auto& [ordinal, m] : source.messages) {
      if (const auto* u = std::get_if<M::User>(&m.value)) out.push_back(u->content);
      else if (const auto* r = std::get_if<M::SystemReminder>(&m.value)) out.push_back("reminder:" + r->reminder.body);
      else out.push_back(std::string(m.type_tag()));
    }
    return out;
  };

  std::vector<Row> rows;
  rows.push_back({"plain", {user("a"), user("b")}, {"a", "b"}, std::nullopt, std::nullopt});
  rows.push_back({"after a clear", {user("a"), cleared(), user("b")}, {"b"}, std::nullopt, 1});
  {
    M b = boundary_over(tagged({user("a"), user("b")}), 0);
    rows.push_back({"boundary replaced by its span", {user("a"), user("b"), b, user("c")}, {"a", "b", "c"}, std::nullopt,
                    std::nullopt});
    // The outer span digests the logical source: the inner boundary stands for its own span.
    M nested = boundary_over({{0, user("a")}, {1, user("b")}, {3, user("c")}}, 0);
    rows.push_back({"nested boundaries", {user("a"), user("b"), b, user("c"), nested, user("d")}, {"a", "b", "c", "d"},
                    std::nullopt, std::nullopt});
    M changed_inner = b;
    boundary_of(changed_inner).source.digest = std::string(64, 'f');
    M outer = boundary_over(tagged({user("a"), user("b"), changed_inner}), 0);
    rows.push_back({"inner digest checked too", {user("a"), user("b"), changed_inner, outer}, {},
                    NativeSourceError{Kind::digest_mismatch, 2}, std::nullopt});
    rows.push_back({"one byte changed", {user("a"), user("B"), b}, {}, NativeSourceError{Kind::digest_mismatch, 2},
                    std::nullopt});
    M invalid = b;
    boundary_of(invalid).protocol_version = 2;
    rows.push_back({"invalid boundary", {user("a"), user("b"), invalid}, {}, NativeSourceError{Kind::boundary_invalid, 2},
                    std::nullopt});
    rows.push_back({"missing ordinal", {user("a"), std::nullopt, b}, {}, NativeSourceError{Kind::unknown_durable_value, 1},
                    std::nullopt});
    M crossing = b;
    boundary_of(crossing).source.end_ordinal = 2;
    rows.push_back({"crosses its own record", {user("a"), user("b"), crossing}, {},
                    NativeSourceError{Kind::crosses_own_record, 2}, std::nullopt});
    M stale = b;
    boundary_of(stale).source.clear_barrier_ordinal = 0;
    boundary_of(stale).source.start_ordinal = 0;
    rows.push_back({"stale clear barrier", {user("x"), cleared(), user("a"), user("b"), stale}, {},
                    NativeSourceError{Kind::stale_clear_barrier, 4}, 1});
  }
  {
    M over_clear = boundary_over(tagged({cleared(), user("a")}, 1), 1);
    rows.push_back({"span over the clear record", {user("x"), cleared(), user("a"), over_clear}, {},
                    NativeSourceError{Kind::invalid_source_span, 3}, 1});
  }
  {
    M b = boundary_over(tagged({user("a"), reminder("r")}), 0);
    rows.push_back({"re-stated carrier dropped after its boundary", {user("a"), reminder("r"), b, reminder("r"), user("c")},
                    {"a", "reminder:r", "c"}, std::nullopt, std::nullopt});
  }
  {
    // A span that reaches a record the log does not hold.
    M b = boundary_over(tagged({user("a"), user("b")}), 0);
    std::vector<std::optional<M>> log = {user("a"), user("b"), b};
    auto records = records_of(log);
    records.erase(records.begin() + 1);
    auto result = reconstruct_logical_source(records);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (NativeSourceError{Kind::missing_durable_ordinal, 1}));
    EXPECT_EQ(result.error().display(), "native source references missing durable ordinal 1");
  }

  for (const Row& row : rows) {
    auto result = reconstruct_logical_source(records_of(row.log));
    if (row.error) {
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error(), *row.error) << row.name << ": " << result.error().display();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().display();
    EXPECT_EQ(texts(*result), row.expected) << row.name;
    EXPECT_EQ(result->clear_barrier_ordinal, row.clear) << row.name;
  }
}

TEST(LogicalSource, ErrorTexts) {
  const std::vector<std::pair<NativeSourceError, std::string>> rows = {
      {{Kind::missing_durable_ordinal, 4}, "native source references missing durable ordinal 4"},
      {{Kind::unknown_durable_value, 4}, "native source references an unknown durable value at ordinal 4"},
      {{Kind::boundary_invalid, 4}, "native source boundary at ordinal 4 failed validation"},
      {{Kind::invalid_source_span, 4}, "native source boundary at ordinal 4 has an invalid source span"},
      {{Kind::stale_clear_barrier, 4}, "native source boundary at ordinal 4 has a stale clear barrier"},
      {{Kind::crosses_own_record, 4}, "native source boundary at ordinal 4 crosses its own durable record"},
      {{Kind::expansion_cycle, 4}, "native source expansion contains a cycle at ordinal 4"},
      {{Kind::digest_mismatch, 4}, "native source digest mismatch at boundary ordinal 4"},
      {{Kind::message_serialization}, "native source message serialization failed"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
}

// A crafted chain: each boundary spans only the one before it, down to the first message.
TEST(LogicalSource, LongBoundaryChains) {
  std::vector<std::optional<M>> log = {user("a")};
  M first = boundary_over(tagged({user("a")}), 0);
  for (std::uint64_t k = 1; k < 1500; ++k) {
    M b = first;
    boundary_of(b).compaction_id = core::CompactionId::new_v7();
    boundary_of(b).source.start_ordinal = k - 1;
    boundary_of(b).source.end_ordinal = k - 1;
    log.push_back(b);
  }
  auto result = reconstruct_logical_source(records_of(log));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->messages.size(), 1u);
}

config::ProviderConfig static_provider(std::string key, rl::ordered_map<std::string, std::string> headers = {}) {
  config::ProviderConfig p;
  p.name = "openai";
  p.url = "https://api.example.com/v1/";
  p.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::StaticKey{std::move(key)}};
  p.headers = std::move(headers);
  return p;
}

config::ProviderConfig codex_provider() {
  config::ProviderConfig p;
  p.name = "codex";
  p.catalog_name = "codex";
  p.url = "https://chatgpt.com/backend-api/codex//";
  p.api_type = config::ApiType::CodexResponses;
  config::RuntimeProviderAuthConfig::CodexDevice device;
  device.profile = *core::CodexAuthProfile::from_str("default");
  p.auth = config::RuntimeProviderAuthConfig{device};
  return p;
}

config::ModelConfig codex_model(std::uint32_t window = 372000) {
  config::ModelConfig m;
  m.name = "sol";
  m.provider = "codex";
  m.provider_name = "gpt-5.6-sol";
  m.context_window = window;
  m.compaction_strategy = config::CompactionStrategy::native;
  return m;
}

IdentitySources with_account(std::optional<std::string> account) {
  IdentitySources sources;
  sources.catalog = [](std::string_view) {
    static const config::CatalogProvider codex{.name = "codex", .default_base_url = "https://chatgpt.com/backend-api/codex"};
    return &codex;
  };
  sources.account = [account](std::string_view) { return account; };
  return sources;
}

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

TEST(NativeIdentity, CredentialScope) {
  const auto scope = provider_credential_scope(static_provider("sk-1", {{"OpenAI-Organization", "org-7"}, {"X-Other", "v"}}));
  ASSERT_TRUE(scope.has_value());
  ASSERT_EQ(scope->size(), 4 + 64 + 1 + 19 + 1 + 64);
  EXPECT_EQ(scope->substr(0, 4), "key:");
  EXPECT_TRUE(hex64(scope->substr(4, 64)));
  EXPECT_EQ(scope->substr(68, 21), "|openai-organization:");
  EXPECT_EQ(scope->substr(89), core::credential_scope_fingerprint("routing_header", "org-7"));
  EXPECT_EQ(scope->find("sk-1"), std::string::npos);

  EXPECT_EQ(provider_credential_scope(codex_provider(), with_account("acct-9")), "codex:default:acct-9");
  EXPECT_EQ(provider_credential_scope(codex_provider(), with_account(std::nullopt)), std::nullopt);
  config::ProviderConfig none;
  none.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::NoAuth{}};
  EXPECT_EQ(provider_credential_scope(none), std::nullopt);
}

TEST(NativeIdentity, Eligibility) {
  const auto sources = with_account("acct-9");
  const auto native = target_identity(codex_model(), codex_provider(), sources);
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(native->protocol, "responses_trigger_v1");
  EXPECT_EQ(native->endpoint, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(native->credential_scope_fingerprint,
            core::credential_scope_fingerprint(
                "codex", "https://chatgpt.com/backend-api/codex|gpt-5.6-sol|codex:default:acct-9"));

  struct Row {
    const char* name;
    config::ModelConfig model;
    config::ProviderConfig provider;
    IdentitySources sources;
    std::optional<std::string> protocol;   // of the target identity; none: no identity
    std::optional<std::string> catalog;
  };
  config::ModelConfig local = codex_model();
  local.compaction_strategy = config::CompactionStrategy::local;
  config::ProviderConfig elsewhere = codex_provider();
  elsewhere.url = "https://proxy.example.com/codex";
  config::ModelConfig custom_model;
  custom_model.name = "gpt";
  custom_model.provider = "openai";
  custom_model.provider_name = "gpt-4o";
  custom_model.context_window = 128000;
  config::ModelConfig no_window = custom_model;
  no_window.context_window.reset();
  config::ModelConfig zero_window = custom_model;
  zero_window.context_window = 0;
  const std::vector<Row> rows = {
      {"local strategy", local, codex_provider(), sources, "text_v1", "codex"},
      {"uncertified window", codex_model(400000), codex_provider(), sources, "text_v1", "codex"},
      {"other endpoint", codex_model(), elsewhere, sources, "text_v1", "codex"},
      {"no account identifier", codex_model(), codex_provider(), with_account(std::nullopt), "text_v1", "codex"},
      {"custom provider", custom_model, static_provider("sk-1"), sources, "text_v1", "custom:openai"},
      {"no window", no_window, static_provider("sk-1"), sources, std::nullopt, std::nullopt},
      {"zero window", zero_window, static_provider("sk-1"), sources, std::nullopt, std::nullopt},
  };
  M boundary = boundary_over(tagged({user("a")}), 0);
  for (const Row& row : rows) {
    const auto identity = target_identity(row.model, row.provider, row.sources);
    EXPECT_EQ(identity.has_value(), row.protocol.has_value()) << row.name;
    EXPECT_TRUE(portability_required(boundary_of(boundary), identity)) << row.name;
    if (!identity || !row.protocol) continue;
    EXPECT_EQ(identity->protocol, *row.protocol) << row.name;
    EXPECT_EQ(identity->catalog_name, *row.catalog) << row.name;
  }
  // No account: the portable identity is unscoped.
  const auto unscoped = target_identity(codex_model(), codex_provider(), with_account(std::nullopt));
  EXPECT_EQ(unscoped->credential_scope_fingerprint,
            core::credential_scope_fingerprint("portable_text_target",
                                               "https://chatgpt.com/backend-api/codex|gpt-5.6-sol|372000|unscoped"));
  // Two keys, two identities.
  config::ModelConfig keyed = custom_model;
  EXPECT_NE(target_identity(keyed, static_provider("sk-1")), target_identity(keyed, static_provider("sk-2")));
  // The same identity as the boundary's needs no portability.
  boundary_of(boundary).compatibility = *native;
  EXPECT_FALSE(portability_required(boundary_of(boundary), native));
  EXPECT_FALSE(portable_need_for_history(std::vector<M>{boundary}, codex_model(), codex_provider(), sources));
  const M marker{M::NativeMeasurementMarkerV1{{boundary_of(boundary).compaction_id, std::string(64, 'b')}}};
  EXPECT_TRUE(portable_need_for_history(std::vector<M>{boundary, marker}, codex_model(), codex_provider(), sources));
  EXPECT_FALSE(conversion_required_for_history(std::vector<M>{boundary, marker}, native));
  EXPECT_FALSE(portable_need_for_history(std::vector<M>{boundary, M{M::CompactionFencepost{}}}, custom_model,
                                         static_provider("sk-1")));
}

}  // namespace
}  // namespace ow::daemon::compaction::native

namespace ow::daemon::compaction::native {
namespace {

// The process's lookup: what the Codex manager's locked reads saw of the profile's token file,
// with no read of its own (it runs under a conversation lock on runtime threads).
TEST(NativeIdentity, ProcessLookupAnswersTheAccountOfThePrimedTokenFile) {
  account_testing::ScopedDataRoot root;
  core::set_auth_dir_override(root.data_root() / "auth");
  auto manager = providers::shared_codex_refresh_manager();
  ASSERT_TRUE(codex_auth::write("default", account_testing::codex_record("access-1", "acct-1")));
  manager->prime("default");
  const auto primed = target_identity(codex_model(), codex_provider());
  ASSERT_TRUE(primed.has_value());
  EXPECT_EQ(primed->credential_scope_fingerprint,
            core::credential_scope_fingerprint("codex", primed->endpoint + "|gpt-5.6-sol|codex:default:acct-1"));
  ASSERT_TRUE(codex_auth::write("default", account_testing::codex_record("access-2", "acct-2")));
  manager->prime("default");
  EXPECT_EQ(provider_credential_scope(codex_provider()), "codex:default:acct-2");
  ASSERT_TRUE(codex_auth::write("default", account_testing::codex_record("access-3", std::nullopt)));
  manager->prime("default");
  EXPECT_FALSE(provider_credential_scope(codex_provider()).has_value());
  EXPECT_FALSE(native_eligibility(codex_model(), codex_provider(), provider_credential_scope(codex_provider())).has_value());
}

// The identity a boundary records and the Codex provider's check before it replays or records
// one agree, routing headers included; another account or another header value does not pass.
TEST(NativeIdentity, TheProvidersScopeCheckAgreesWithTheRecordedIdentity) {
  config::ProviderConfig provider = codex_provider();
  provider.headers = {{"OpenAI-Project", "proj-1"}};
  const auto native = native_eligibility(codex_model(), provider, provider_credential_scope(provider, with_account("acct-1")),
                                         with_account("acct-1"));
  ASSERT_TRUE(native.has_value());
  auto manager = std::make_shared<codex_auth::RefreshManager>(
      codex_auth::DeviceAuthService{std::nullopt, "app_test", "https://claims.invalid/auth", httpc::Client()});
  const std::optional<boost::json::value> context = rl::to_value(*native);
  struct Row {
    const char* name;
    std::optional<std::string> header_value;
    std::optional<std::string> account;
    bool passes;
  };
  for (const Row& row : {Row{"same account and header", "proj-1", "acct-1", true},
                         Row{"another account", "proj-1", "acct-2", false},
                         Row{"no account", "proj-1", std::nullopt, false},
                         Row{"another project", "proj-2", "acct-1", false},
                         Row{"no project header", std::nullopt, "acct-1", false}}) {
    config::ProviderConfig entry = codex_provider();
    if (row.header_value) entry.headers = {{"openai-project", *row.header_value}};
    auto codex = providers::openai_responses::CodexResponsesProvider::new_with_roots(entry, nullptr, manager);
    ASSERT_TRUE(codex) << row.name;
    codex_auth::CodexTokenRecord record = account_testing::codex_record("access-1", row.account);
    const auto refused = (*codex)->validate_native_compatibility(context, record);
    EXPECT_EQ(!refused.has_value(), row.passes) << row.name;
    if (refused) {
      EXPECT_NE(refused->display().find("native_portable_conversion_required"), std::string::npos) << row.name;
    }
  }
}

}  // namespace
}  // namespace ow::daemon::compaction::native
