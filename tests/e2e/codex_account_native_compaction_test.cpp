// Native compaction through the real daemon of the test build: a certified Codex model of the
// `codex` catalog provider pointed at a fake Responses service on 127.0.0.1 (made eligible
// through OW_E2E_NATIVE_PRESET_URL), a token file naming the account, the configuration in the
// user layer. The fake reads the zstd bodies with libzstd and answers the compaction trigger
// with one opaque item, or with 500s; every other request streams a plain answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include <boost/json.hpp>

#include "account_files/testing/account_fixtures.hpp"
#include "codex_auth/token_store.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using httpc::testing::Recorded;

constexpr std::string_view kOpaque = "gAAAAB-compacted-context";

bool is_trigger(const std::string& body) { return body.find(R"("type":"compaction_trigger")") != std::string::npos; }
bool is_title(const std::string& body) { return body.find("_infer_title") != std::string::npos; }

class codex_native_compaction_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");
    server_ = std::make_unique<httpc::testing::FakeServer>([this](const Recorded& r) {
      if (is_trigger(providers::testing::zstd_decompressed(r.body))) {
        if (fail_triggers_) return providers::testing::plain_answer(500, {"Content-Type: application/json"},
                                                                    R"({"error":{"message":"down"}})");
        return providers::testing::sse_answer(providers::testing::read_capture("responses_compaction.sse"),
                                              providers::testing::Delivery::whole);
      }
      return providers::testing::sse_answer(providers::testing::read_capture("responses_text.sse"),
                                            providers::testing::Delivery::whole);
    });
    ::setenv("OW_E2E_NATIVE_PRESET_URL", server_->url("").c_str(), 1);
    store_token("acct-1");
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  codex:\n    kind: {type: catalog, name: codex}\n    url: \"" + server_->url("") +
             "\"\n    auth: {type: codex_device, profile: work}\n"
             "models:\n  sol: {provider: codex, provider_name: gpt-5.6-sol, class: full, context_window: 372000,"
             " compaction_strategy: native}\n"
             "modelgroups: {'ostrawind:default_model_full': sol}\n"
             "daemon:\n  cache_warming: never\n");
  }
  void TearDown() override {
    DaemonSession::TearDown();
    ::unsetenv("OW_E2E_NATIVE_PRESET_URL");
  }
  void store_token(const std::string& account) {
    const fs::path file = dir_.path() / "xdg/data/ostrawind/auth/codex/work.json";
    fs::create_directories(file.parent_path());
    spit(file, codex_auth::record_text(account_testing::codex_record("access-1", account)));
  }
  fs::path session_log() const { return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(daemon_.id) / "log.jsonl"; }
  void hooks(const std::string& text) { spit(dir_.path() / "xdg/config/ostrawind/hooks.json", text); }

  std::vector<std::string> bodies(bool triggers) const {
    std::vector<std::string> out;
    for (const Recorded& r : server_->requests()) {
      std::string body = providers::testing::zstd_decompressed(r.body);
      if (!is_title(body) && is_trigger(body) == triggers) out.push_back(std::move(body));
    }
    return out;
  }
  std::string compact() {
    spit(dir_.path() / "compact-body", "{}");
    const CommandResult ran = run_shell(
        "curl -s --http1.1 -X POST -H 'Authorization: Bearer " + daemon_.token +
        "' -H 'Content-Type: application/json' --data-binary @" + quoted(dir_.path() / "compact-body") +
        " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) + "/compact");
    return ran.out;
  }
  std::size_t count(std::string_view needle) const {
    const std::string text = slurp_or_empty(events_);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void wait_for_events(std::string_view needle, std::size_t n) {
    ASSERT_TRUE(wait_for([&] { return count(needle) >= n; }, 90)) << needle << "\n" << slurp_or_empty(events_);
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    wait_for_events(R"("type":"turn_outcome_v1")", outcomes);
  }
  // The types of the log's records, in order, read by python3.
  std::vector<std::string> record_types() {
    const fs::path script = dir_.path() / "record_kinds.py";
    spit(script,
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    line = line.strip()\n"
         "    if not line: continue\n"
         "    record = json.loads(line)\n"
         "    print(record.get('message', record).get('type'))\n");
    return lines_of(run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log())).out);
  }

  // python3 recomputes the span digest of the log's one native boundary from the records it
  // covers: each covered message in its compact JSON form, joined into a JSON array, SHA-256 in
  // lower-case hexadecimal. Prints "ok <covered>" or what differs.
  std::string check_span_digest() {
    const fs::path script = dir_.path() / "span_digest.py";
    spit(script,
         "import hashlib, json, sys\n"
         "decoder = json.JSONDecoder()\n"
         "values = []\n"
         "for line in open(sys.argv[1], encoding='utf-8'):\n"
         "    line = line.strip()\n"
         "    at = 0\n"
         "    while at < len(line):\n"
         "        value, at = decoder.raw_decode(line, at)\n"
         "        values.append(value.get('message', value) if 'type' not in value else value)\n"
         "        while at < len(line) and line[at] in ' \\t': at += 1\n"
         "boundaries = [(o, v) for o, v in enumerate(values) if v.get('type') == 'native_compaction_boundary_v1']\n"
         "if len(boundaries) != 1: sys.exit('expected one boundary, found %d' % len(boundaries))\n"
         "ordinal, boundary = boundaries[0]\n"
         "span = boundary.get('boundary', boundary)['source']\n"
         "start, end = span['start_ordinal'], span['end_ordinal']\n"
         "if span['clear_barrier_ordinal'] != 0 or not start <= end < ordinal:\n"
         "    sys.exit('unexpected span %r before ordinal %d' % (span, ordinal))\n"
         "covered = values[start:end + 1]\n"
         "text = '[' + ','.join(json.dumps(v, ensure_ascii=False, separators=(',', ':')) for v in covered) + ']'\n"
         "digest = hashlib.sha256(text.encode('utf-8')).hexdigest()\n"
         "if digest != span['digest']: sys.exit('digest %s, recorded %s' % (digest, span['digest']))\n"
         "print('ok', len(covered))\n");
    const CommandResult ran = run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log()) + " 2>&1");
    return ran.out;
  }

  std::unique_ptr<httpc::testing::FakeServer> server_;
  std::atomic<bool> fail_triggers_{false};
};

TEST_F(codex_native_compaction_e2e, CompactRecordsABoundaryTheNextRequestsReplay) {
  start_new();
  follow_events();
  prompt("first", 1);
  EXPECT_NE(compact().find("\n202"), std::string::npos);
  wait_for_events(R"("type":"compaction_complete")", 1);
  const std::string events = slurp_or_empty(events_);
  EXPECT_NE(events.find(R"("method":"native")"), std::string::npos) << events;
  EXPECT_EQ(bodies(true).size(), 1u);

  const std::vector<std::string> types = record_types();
  const auto boundary = std::find(types.begin(), types.end(), "native_compaction_boundary_v1");
  ASSERT_NE(boundary, types.end()) << ::testing::PrintToString(types);
  ASSERT_NE(boundary + 1, types.end());
  EXPECT_EQ(*(boundary + 1), "state_update") << "the AGENTS.md payload follows the boundary in its transaction";
  const std::string digest = check_span_digest();
  EXPECT_TRUE(digest.starts_with("ok ") && !digest.starts_with("ok 0")) << digest;

  prompt("second", 2);
  const std::vector<std::string> turns = bodies(false);
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(turns.back().find(kOpaque), std::string::npos) << turns.back();

  // A new daemon for the same session replays the boundary without converting it: the account
  // lookup answers the stored account before the first request.
  stop_follower();
  stop_daemon(SIGTERM);
  continue_session();
  follow_events("events-resumed.txt");
  prompt("third", 1);
  EXPECT_NE(bodies(false).back().find(kOpaque), std::string::npos);
  const std::vector<std::string> resumed = record_types();
  EXPECT_EQ(std::count(resumed.begin(), resumed.end(), "portable_context_transition_v1"), 0);
}

TEST_F(codex_native_compaction_e2e, AnotherAccountAtResumeConvertsTheContextToText) {
  start_new();
  follow_events();
  prompt("first", 1);
  (void)compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  stop_follower();
  stop_daemon(SIGTERM);
  store_token("acct-2");
  continue_session();
  follow_events("events-resumed.txt");
  prompt("second", 1);
  const std::vector<std::string> types = record_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "portable_context_transition_v1"), 1)
      << ::testing::PrintToString(types);
  EXPECT_EQ(bodies(false).back().find(kOpaque), std::string::npos);
}

TEST_F(codex_native_compaction_e2e, AFailingProviderCompactionFallsBackToASummary) {
  fail_triggers_ = true;
  start_new();
  follow_events();
  prompt("first", 1);
  (void)compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  const std::string events = slurp_or_empty(events_);
  EXPECT_NE(events.find(R"("method":"text")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("fallback":true)"), std::string::npos) << events;
  EXPECT_EQ(bodies(true).size(), 3u) << "the first attempt and two retries";
}

TEST_F(codex_native_compaction_e2e, APostCompactionHookKeepsTheSummary) {
  hooks(R"([{"name":"after","event":"post_compaction","handler":{"bash":"true"}}])");
  start_new();
  follow_events();
  prompt("first", 1);
  (void)compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  EXPECT_TRUE(bodies(true).empty());
  EXPECT_NE(slurp_or_empty(events_).find(R"("method":"text")"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
