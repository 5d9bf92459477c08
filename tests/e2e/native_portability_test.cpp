// A session holding provider-native context, served by the real daemon (`ostrawind new
// --no-attach`, the scripted provider configured in the user layer): the test appends a native
// boundary made under a Codex identity to the session's log between two runs of the daemon, and
// the next prompt converts it to portable text before any request goes out. Failed summaries,
// a damaged span and a refusal that asks for portable context end the turn without writing.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native/source.hpp"
#include "daemon/history/legacy_load.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "session_history/record.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
namespace native = daemon::compaction::native;
using M = core::Message;

constexpr std::string_view kCompactionPrompt = "You are a session compaction assistant.";

std::string config_with(std::string_view rules) {
  return "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n"
         "      rules:\n" +
         std::string(rules) +
         "        - {matcher: {exact: first}, response: {text: one}}\n"
         "      default: {ignore: {text: fallback}}\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";
}

std::string summary_rule(std::string_view response) {
  return "        - {matcher: {system_prompt_contains: \"" + std::string(kCompactionPrompt) +
         "\"}, response: " + std::string(response) + "}\n";
}

core::NativeCompatibilityV1 codex_identity() {
  core::NativeCompatibilityV1 c;
  c.catalog_name = "codex";
  c.endpoint = "https://chatgpt.com/backend-api/codex";
  c.wire_model = "gpt-5.6-sol";
  c.context_window = 372000;
  c.protocol = "responses_trigger_v1";
  c.credential_scope_fingerprint = core::credential_scope_fingerprint("codex", "https://chatgpt.com/backend-api/codex|x");
  return c;
}

class native_portability_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void configure(std::string_view rules) { spit(dir_.path() / "xdg/config/ostrawind/config.yaml", config_with(rules)); }
  // An orderly stop; the daemon is reaped as this process's orphan (the fixture is a subreaper).
  void stop() {
    if (log_.empty()) log_ = session_log();
    stop_follower();
    stop_daemon(SIGTERM);
  }
  // Resolved while the daemon serves the session, and kept.
  fs::path session_log() const {
    if (!log_.empty()) return log_;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path() / "xdg/data", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "log.jsonl" && it->path().parent_path().filename() == daemon_.id.as_str())
        return it->path();
    return log_path();
  }
  fs::path log_;
  // One v1 record after the log's last, under its lineage, as the daemon's writer appends it.
  void append(const M& message) {
    std::string text = slurp(session_log());
    const std::vector<std::string> lines = lines_of(text);
    auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return !l.empty(); });
    ASSERT_NE(last, lines.rend());
    session_history::HistoryRecordV1 record = session_history::from_line(*last).value();
    record.index += 1;
    record.committed_at = base::now_utc();
    record.public_payload.value = session_history::PublicPayloadStateV1::NonPublic{std::string(session_history::kNotPublicReason)};
    record.message = message;
    text += session_history::to_line(record).value() + "\n";
    spit(session_log(), text);
  }
  // A boundary over the log's whole logical source, as a native compaction records it.
  M boundary_over_log() {
    auto loaded = daemon::history::load_history_with_provenance(session_log(), false);
    EXPECT_TRUE(loaded.has_value());
    auto source = native::reconstruct_logical_source(loaded->entries);
    EXPECT_TRUE(source.has_value()) << source.error().display();
    const core::CompactionId id = core::CompactionId::new_v7();
    auto span = native::source_span(source->messages, source->clear_barrier_ordinal.value_or(0));
    auto manifest = native::carrier_manifest_with_snapshots(id, source->messages, {});
    json::object opaque{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "ENCRYPTED"}};
    providers::NativeCompactionResult result;
    result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
    auto boundary = native::build_boundary(id, result, codex_identity(), *span, *manifest, std::string(64, 'a'));
    EXPECT_TRUE(boundary.has_value());
    return *boundary;
  }
  static const core::CompactionId& id_of(const M& boundary) {
    return std::get<M::NativeCompactionBoundaryV1>(boundary.value).boundary.compaction_id;
  }
  std::string get(const std::string& path) {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon_.token + "' 'http://127.0.0.1:" +
                     std::to_string(daemon_.port) + path + "'")
        .out;
  }
  std::string events() { return slurp_or_empty(events_); }
  std::size_t count(std::string_view needle) {
    const std::string text = events();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void wait_for_events(std::string_view needle, std::size_t n, int seconds = 60) {
    ASSERT_TRUE(wait_for([&] { return count(needle) >= n; }, seconds)) << "waited for " << needle << "\n" << events();
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    wait_for_events(R"("type":"turn_outcome_v1")", outcomes);
  }
  // The kinds of the log's records, in order.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp(session_log()))) {
      if (line.empty()) continue;
      const json::value parsed = json::parse(line);
      const json::object& record = parsed.as_object();
      const json::object& message = record.contains("message") ? record.at("message").as_object() : record;
      out.emplace_back(message.at("type").as_string());
    }
    return out;
  }
  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") logs += slurp(it->path());
    return logs;
  }
  // A session with one answered prompt and a native boundary after it, served again.
  M native_session(std::string_view rules) {
    configure(rules);
    start_new();
    follow_events();
    prompt("first", 1);
    stop();
    M boundary = boundary_over_log();
    append(boundary);
    return boundary;
  }
};

TEST_F(native_portability_e2e, TheFirstPromptConvertsTheNativeContextBeforeItsRequest) {
  M boundary = native_session(summary_rule("{text: PORTABLE-SUMMARY}") +
                              "        - {matcher: {history_contains: PORTABLE-SUMMARY}, response: {text: CONTINUED}}\n");
  // The state route reads the occupancy: a marker alone, then a marker and its observation.
  append(M{M::NativeMeasurementMarkerV1{{id_of(boundary), std::string(64, 'b')}}});
  continue_session();
  EXPECT_NE(get("/state").find(R"("occupancy":{"type":"needs_portable_conversion")"), std::string::npos)
      << get("/state");
  stop();
  append(M{M::NativeMeasurementObservationV1{{id_of(boundary), std::string(64, 'b'), 1200, 300}}});
  continue_session();
  const std::string measured = get("/state");
  EXPECT_NE(measured.find(R"("type":"measured")"), std::string::npos) << measured;
  EXPECT_NE(measured.find(R"("input_tokens":1200)"), std::string::npos) << measured;

  follow_events("events-2.txt");
  prompt("second", 1);
  wait_for_events("CONTINUED", 1);
  const std::vector<std::string> seen = kinds();
  const auto transition = std::find(seen.begin(), seen.end(), "portable_context_transition_v1");
  ASSERT_NE(transition, seen.end()) << slurp(session_log());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "portable_context_transition_v1"), 1);
  ASSERT_NE(transition + 1, seen.end());
  EXPECT_EQ(*(transition + 1), "system_reminder");
  EXPECT_NE(slurp(session_log()).find("compaction-continuation"), std::string::npos);
  // Nothing of the encrypted context went to the scripted model, whose answer followed the summary.
  EXPECT_EQ(get("/state").find(R"("occupancy")"), std::string::npos) << "no native boundary is active any more";
}

// A reload before any prompt, after an edit of the scripted model's window: the staged model
// cannot read the codex context, so the reload converts it and makes the transition durable
// before it publishes the new configuration.
TEST_F(native_portability_e2e, AReloadConvertsTheNativeContextBeforeItPublishes) {
  const std::string rules = summary_rule("{text: RELOAD-SUMMARY}");
  native_session(rules);
  continue_session();
  std::string edited = config_with(rules);
  const std::string window = "context_window: 100000";
  edited.replace(edited.find(window), window.size(), "context_window: 120000");
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml", edited);
  const std::string answer = run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + daemon_.token +
                                       "' 'http://127.0.0.1:" + std::to_string(daemon_.port) + "/reload'")
                                 .out;
  EXPECT_NE(answer.find(R"("failed":[])"), std::string::npos) << answer;
  const std::vector<std::string> seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "portable_context_transition_v1"), 1) << slurp(session_log());
  EXPECT_NE(slurp(session_log()).find("RELOAD-SUMMARY"), std::string::npos) << "the scripted rule wrote the summary";
  EXPECT_NE(daemon_logs().find("reload: durable portable transition committed before publication"), std::string::npos);
}

// python3 reads the log itself: for every boundary, the SHA-256 of "[" + the span's message
// texts as the log holds them, joined by "," + "]" is the digest the boundary recorded. The
// second boundary's span holds the first boundary's record, which stands for its own span.
constexpr std::string_view kSpanDigests = R"PY(
import hashlib, json, sys
decoder = json.JSONDecoder()
records = []
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if not line.strip():
        continue
    # The message is the record's last member: its text runs from its key to the closing brace.
    at = line.find(',"message":')
    while True:
        value, end = decoder.raw_decode(line, at + len(',"message":'))
        if end == len(line) - 1:
            break
        at = line.find(',"message":', at + 1)
    records.append((json.loads(line)["index"], value, line[at + len(',"message":'):end]))
checked = 0
for _, message, _ in records:
    if message["type"] != "native_compaction_boundary_v1":
        continue
    source = message["boundary"]["source"]
    span = [text for index, m, text in records
            if source["start_ordinal"] <= index <= source["end_ordinal"] and m["type"] != "native_compaction_boundary_v1"]
    digest = hashlib.sha256(("[" + ",".join(span) + "]").encode("utf-8")).hexdigest()
    print("match" if digest == source["digest"] else "mismatch %s %s" % (digest, source["digest"]))
    checked += 1
print("checked", checked)
)PY";

TEST_F(native_portability_e2e, PythonHashlibAgreesWithEverySpanDigest) {
  native_session(summary_rule("{text: PORTABLE-SUMMARY}") +
                 "        - {matcher: {history_contains: PORTABLE-SUMMARY}, response: {text: CONTINUED}}\n");
  M::User later;
  later.content = "after the first boundary";
  later.prompt_id = core::PromptId::new_v7();
  later.emitted_at = base::now_utc();
  append(M{later});
  append(boundary_over_log());
  spit(dir_.path() / "digests.py", std::string(kSpanDigests));
  const CommandResult ran = run_shell("/usr/bin/python3 " + quoted(dir_.path() / "digests.py") + " " + quoted(session_log()));
  EXPECT_EQ(ran.out, "match\nmatch\nchecked 2\n") << ran.out;
  // The daemon re-checks both digests before it converts the nested boundaries.
  continue_session();
  follow_events("events-2.txt");
  prompt("second", 1);
  wait_for_events("CONTINUED", 1);
}

TEST_F(native_portability_e2e, FailedSummariesEscalateAndEndTheTurnWithoutWriting) {
  native_session(summary_rule("{provider_error: {error: {type: other, code: scripted_failure, message: summary refused}, "
                              "phase: stream_start}}"));
  continue_session();
  follow_events("events-2.txt");
  const std::string before = slurp(session_log());
  prompt("second", 1);
  wait_for_events(R"("type":"model_error")", 1);
  const std::string seen = events();
  EXPECT_NE(seen.find("native_portable_conversion_failed"), std::string::npos) << seen;
  EXPECT_NE(seen.find("portable summarization failed after 3 attempt(s): provider error scripted_failure: summary refused"),
            std::string::npos)
      << seen;
  const std::string after = slurp(session_log());
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(after.find("portable_context_transition_v1"), std::string::npos);
  const std::string logs = daemon_logs();
  std::vector<std::string> levels;
  std::regex started(R"(portable conversion summarization attempt started[^\n]*escalation_level[^0-9]*([0-9]))");
  for (std::sregex_iterator it(logs.begin(), logs.end(), started), end; it != end; ++it) levels.push_back((*it)[1].str());
  EXPECT_EQ(levels, (std::vector<std::string>{"0", "1", "2"})) << logs;
}

TEST_F(native_portability_e2e, ADamagedSpanEndsTheTurnWithTheReconstructionError) {
  native_session(summary_rule("{text: PORTABLE-SUMMARY}"));
  // One byte changed inside the span: the first prompt's answer, in the record's message (its
  // last member; the public projection before it is not part of the span).
  std::string text = slurp(session_log());
  const auto line = text.find("\"one\"");
  ASSERT_NE(line, std::string::npos);
  const auto at = text.rfind("\"one\"", text.find('\n', line));
  text[at + 1] = 'O';
  spit(session_log(), text);
  continue_session();
  follow_events("events-2.txt");
  prompt("second", 1);
  wait_for_events(R"("type":"model_error")", 1);
  std::smatch m;
  const std::string seen = events();
  EXPECT_TRUE(std::regex_search(seen, m, std::regex("native source reconstruction failed: native source digest mismatch "
                                                    "at boundary ordinal [0-9]+")))
      << seen;
  EXPECT_EQ(slurp(session_log()).find("portable_context_transition_v1"), std::string::npos);
}

TEST_F(native_portability_e2e, ShutdownDuringTheSummaryWritesNothingAndTheNextDaemonConverts) {
  native_session(summary_rule("{flex_queue: {entries: [[20000, {text: SLOW}]]}}"));
  continue_session();
  follow_events("events-2.txt");
  const std::string before = slurp(session_log());
  ASSERT_EQ(post_prompt("second"), 202);
  ASSERT_TRUE(wait_for([&] { return daemon_logs().find("portable conversion summarization attempt started") != std::string::npos; }))
      << daemon_logs();
  stop();
  EXPECT_EQ(slurp(session_log()).find("portable_context_transition_v1"), std::string::npos);
  EXPECT_TRUE(slurp(session_log()).starts_with(before));

  configure(summary_rule("{text: PORTABLE-SUMMARY}"));
  continue_session();
  follow_events("events-3.txt");
  prompt("third", 1);
  EXPECT_NE(slurp(session_log()).find("portable_context_transition_v1"), std::string::npos);
}

TEST_F(native_portability_e2e, ARefusalAskingForPortableContextEndsATurnWithNothingToConvert) {
  configure("        - {matcher: {exact: refuse}, response: {provider_error: {error: {type: other, code: "
            "native_portable_conversion_required, message: stale native window}, phase: stream_start}}}\n");
  start_new();
  follow_events();
  prompt("first", 1);
  prompt("refuse", 2);
  wait_for_events(R"("type":"model_error")", 1);
  EXPECT_NE(events().find("stale native window"), std::string::npos) << events();
  EXPECT_EQ(slurp(session_log()).find("portable_context_transition_v1"), std::string::npos);
}

// `subagent` with `resume_from` naming a prior sub-agent whose log the test writes: the prior log
// is read, never written, and the new sub-agent's own log starts from what it held.
class native_fork_e2e : public native_portability_e2e {
 protected:
  void start_with_prior(const std::vector<M>& prior, bool boundary,
                        std::string_view summary = "{text: PORTABLE-SUMMARY}") {
    configure(summary_rule(summary) +
              "        - {matcher: {exact: fork}, count: 1, response: {tool_use: {calls: [{id: f1, name: subagent, "
              "input: {subagent_type: tester, prompt: \"Go on.\", resume_from: \"tester:prior\"}}]}}}\n");
    spit(project() / ".ostrawind/subagents/tester.md",
         "---\nname: tester\ndescription: Goes on.\nostrawind:\n  model: tiny\n---\nGo on with the task.\n");
    start_new();
    follow_events();
    prompt_log_ = session_log().parent_path() / "subagent-tester_prior.jsonl";
    std::string text;
    for (const M& m : prior) text += rl::to_json(m) + "\n";
    spit(prompt_log_, text);
    if (boundary) {
      auto loaded = daemon::history::load_history_with_provenance(prompt_log_, false);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      auto source = native::reconstruct_logical_source(loaded->entries);
      ASSERT_TRUE(source.has_value()) << source.error().display();
      const core::CompactionId id = core::CompactionId::new_v7();
      json::object opaque{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "ENCRYPTED"}};
      providers::NativeCompactionResult result;
      result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
      auto made = native::build_boundary(id, result, codex_identity(),
                                         *native::source_span(source->messages, source->clear_barrier_ordinal.value_or(0)),
                                         *native::carrier_manifest_with_snapshots(id, source->messages, {}),
                                         std::string(64, 'a'));
      ASSERT_TRUE(made.has_value());
      text += rl::to_json(*made) + "\n";
      spit(prompt_log_, text);
    }
    prior_bytes_ = slurp(prompt_log_);
  }
  // The new sub-agent's log once its answer is in it.
  std::string forked_log() {
    std::string found;
    EXPECT_TRUE(wait_for([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(prompt_log_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("subagent-") || entry.path() == prompt_log_) continue;
        found = slurp(entry.path());
        if (found.find("fallback") != std::string::npos) return true;
      }
      return false;
    }, 60)) << daemon_logs();
    return found;
  }
  static std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  static std::vector<M> plain_history() {
    M::User user;
    user.content = "look at the parser";
    user.prompt_id = core::PromptId::new_v7();
    user.emitted_at = base::now_utc();
    M::Assistant assistant;
    assistant.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"the parser reads one token at a time"}});
    return {M{user}, M{assistant}};
  }
  fs::path prompt_log_;
  std::string prior_bytes_;
};

TEST_F(native_fork_e2e, ANativeBoundaryIsConvertedForTheScriptedModel) {
  start_with_prior(plain_history(), true);
  prompt("fork", 1);
  const std::string forked = forked_log();
  EXPECT_EQ(occurrences(forked, "\"type\":\"portable_context_transition_v1\""), 1u) << forked;
  EXPECT_NE(forked.find("PORTABLE-SUMMARY"), std::string::npos) << forked;
  EXPECT_EQ(slurp(prompt_log_), prior_bytes_) << "the prior sub-agent's log is only read";
}

// The launch is abandoned with the daemon: no sub-agent log holds a transition, and the prior
// one is untouched. (The launch's error text is not recorded by a daemon that is going away.)
TEST_F(native_fork_e2e, AShutdownDuringTheConversionWritesNothing) {
  start_with_prior(plain_history(), true, "{flex_queue: {entries: [[20000, {text: SLOW}]]}}");
  ASSERT_EQ(post_prompt("fork"), 202);
  ASSERT_TRUE(wait_for([&] { return daemon_logs().find("portable conversion summarization attempt started") != std::string::npos; }))
      << daemon_logs();
  stop();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(prompt_log_.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with("subagent-")) continue;
    EXPECT_EQ(slurp(entry.path()).find("portable_context_transition_v1"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(slurp(prompt_log_), prior_bytes_);
}

TEST_F(native_fork_e2e, AMeasurementMarkerAloneIsReusedWithoutASummary) {
  std::vector<M> prior = plain_history();
  prior.push_back(M{M::NativeMeasurementMarkerV1{{core::CompactionId::new_v7(), std::string(64, 'b')}}});
  start_with_prior(prior, false);
  prompt("fork", 1);
  const std::string forked = forked_log();
  EXPECT_EQ(forked.find("portable_context_transition_v1"), std::string::npos) << forked;
  EXPECT_NE(forked.find("native_measurement_marker_v1"), std::string::npos) << forked;
  EXPECT_EQ(daemon_logs().find("portable conversion summarization attempt started"), std::string::npos);
  EXPECT_EQ(slurp(prompt_log_), prior_bytes_);
}

}  // namespace
}  // namespace ow::e2e
