// A sub-agent's own compaction inside its own turn, through the real daemon with the scripted
// provider and the sub-agent's definition in the user layer: the worker records its progress,
// then a read whose reported usage fills its small window past the threshold; the batch ends
// in a summary compaction of the worker's conversation alone. Its log gains the fencepost and
// the progress-ledger reminder, the session's log gains neither, the parent's /events sees the
// compaction scoped to the worker, and the worker resumes from the ledger and exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

constexpr std::string_view kCompactionPrompt = "You are a session compaction assistant.";
constexpr std::string_view kLedgerLead = "Durable progress ledger (resume from this; do not redo completed work):";

// The worker runs on `small`: 16,000 tokens, half of them the threshold (a window this small
// would otherwise get a threshold of 1 %, which the calibrated estimate alone passes). 10,000
// reported tokens fire it without looking inflated (under four times the calibrated estimate).
// The summary rule comes first, since the summary request goes to the worker's own model. The
// parent waits for the worker with job_block, as a model must before it ends its turn.
std::string config() {
  const std::string rules =
      "        - {matcher: {system_prompt_contains: \"" + std::string(kCompactionPrompt) +
      "\"}, response: {text: WORKER-SUMMARY}}\n"
      "        - {matcher: {history_contains: \"" + std::string(kLedgerLead) +
      "\"}, response: {tool_use: {calls: [{id: x1, name: exit_tool, input: {success: true, summary: WORKER-DONE}}]}}}\n"
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: p1, name: progress_update, "
      "input: {objective: \"ship the parser\", completed: [\"read the design notes\"]}}]}}}\n"
      "        - {matcher: {model: small}, count: 1, response: {tool_use_with_usage: {calls: [{id: r1, name: file_read, "
      "input: {path: notes.txt}}], input_tokens: 10000, output_tokens: 10}}}\n"
      "        - {matcher: {substring: \"start the worker\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
      "subagent, input: {subagent_type: worker, prompt: \"Do the work.\", name: w}}]}}}\n"
      "        - {matcher: {model: tiny}, count: 1, response: {tool_use: {calls: [{id: b1, name: job_block, "
      "input: {job_id: \"worker:w\", wait_seconds: 30, timeout_seconds: 60}}]}}}\n";
  return scripted_config(rules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 16000, "
                         "max_output_tokens_per_turn: 1000, compaction_threshold: 0.5}\n",
                         "{ignore: {text: \"noted\"}}");
}

std::vector<json::object> messages_of(const std::string& log) {
  std::vector<json::object> out;
  for (const std::string& line : lines_of(log)) {
    boost::system::error_code ec;
    json::value record = json::parse(line, ec);
    if (ec || !record.is_object()) continue;
    const json::object* m = &record.as_object();
    if (const auto* inner = m->if_contains("message"); inner && inner->is_object()) m = &inner->as_object();
    out.push_back(*m);
  }
  return out;
}

std::string type_of(const json::object& m) {
  const auto* t = m.if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : std::string();
}

// From the first fencepost on: "fencepost", a reminder's slug, or the message type.
std::vector<std::string> kinds_from_fencepost(const std::vector<json::object>& all) {
  std::vector<std::string> out;
  bool seen = false;
  for (const json::object& m : all) {
    const std::string type = type_of(m);
    seen = seen || type == "compaction_fencepost";
    if (!seen) continue;
    if (type == "compaction_fencepost") {
      out.push_back("fencepost");
    } else if (type == "system_reminder") {
      const std::string text = json::serialize(m);
      const auto at = text.find("\"slug\":\"");
      out.push_back(at == std::string::npos ? "system_reminder"
                                            : text.substr(at + 8, text.find('"', at + 8) - at - 8));
    } else {
      out.push_back(type);
    }
  }
  return out;
}

class subagent_compaction : public DaemonSession {
 protected:
  void SetUp() override {
    // The user layer only: the daemon's global configuration directory.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(global() / "config.yaml", config());
    spit(global() / "subagents" / "worker.md",
         "---\nname: worker\ndescription: Does the work.\nostrawind:\n  tools: [file_read, progress_update]\n"
         "  model: small\n---\nDo what the task names.\n");
    spit(project() / "notes.txt", "the notes say: parse first\n");
  }
  std::string log() const { return slurp_or_empty(log_path()); }
  std::vector<std::string> event_lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& line : lines_of(slurp_or_empty(events_)))
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    return out;
  }
};

TEST_F(subagent_compaction, ASubagentPastItsThresholdCompactsItsOwnConversationInsideItsTurn) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  spawn();
  follow_events();
  ASSERT_EQ(post_prompt("start the worker"), 202) << daemon_log(daemon_.pid);

  ASSERT_TRUE(wait_for([&] { return log().find("\"subagent_complete\"") != std::string::npos; }))
      << log() << daemon_log(daemon_.pid);
  std::string handle;
  for (const json::object& m : messages_of(log()))
    if (type_of(m) == "subagent_spawn_v2") handle = std::string(m.at("handle").as_string());
  ASSERT_FALSE(handle.empty()) << log();
  std::string stem = handle;
  for (char& c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  const std::string own = slurp_or_empty(session_dir(daemon_.id) / ("subagent-" + stem + ".jsonl"));

  // The worker's log: the commit (the fencepost with the summary, the ledger it resumes from,
  // the continuation; nothing of the session's AGENTS.md state), then its exit.
  const std::vector<std::string> kinds = kinds_from_fencepost(messages_of(own));
  const auto resumed = std::find(kinds.begin(), kinds.end(), "assistant");
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), resumed),
            (std::vector<std::string>{"fencepost", "subagent-progress-ledger", "compaction-continuation"}))
      << own;
  EXPECT_NE(resumed, kinds.end()) << "the turn goes on after the compaction: " << own;
  EXPECT_NE(own.find("WORKER-SUMMARY"), std::string::npos) << own;
  const auto lead = own.find(std::string(kLedgerLead) + "\\n");
  ASSERT_NE(lead, std::string::npos) << own;
  EXPECT_NE(own.find("ship the parser", lead), std::string::npos) << own;
  EXPECT_NE(own.find("read the design notes", lead), std::string::npos) << own;
  EXPECT_NE(own.find("\"exit_tool\"", lead), std::string::npos) << own;

  // The session's log gains nothing of it; the worker ended well.
  const std::string parent = log();
  EXPECT_EQ(parent.find("\"compaction_fencepost\""), std::string::npos) << parent;
  EXPECT_EQ(parent.find(std::string(kLedgerLead)), std::string::npos) << parent;
  EXPECT_NE(parent.find("WORKER-DONE"), std::string::npos) << parent;

  // The parent's stream: the compaction started and completed, both scoped to the worker.
  const std::string scope = "\"subagent_handle\":\"" + handle + "\"";
  ASSERT_TRUE(wait_for([&] { return !event_lines_with("\"type\":\"compaction_complete\"").empty(); }))
      << slurp_or_empty(events_);
  for (const std::string type : {"compaction_started", "compaction_complete"}) {
    const std::vector<std::string> lines = event_lines_with("\"type\":\"" + type + "\"");
    ASSERT_EQ(lines.size(), 1u) << type << "\n" << slurp_or_empty(events_);
    EXPECT_NE(lines[0].find(scope), std::string::npos) << lines[0];
  }
  EXPECT_NE(event_lines_with("\"type\":\"compaction_started\"")[0].find("\"provider_fired\":true"), std::string::npos)
      << "the reported usage fired it";
  EXPECT_TRUE(event_lines_with("\"type\":\"compaction_failed\"").empty()) << slurp_or_empty(events_);
  EXPECT_TRUE(event_lines_with("\"type\":\"model_error\"").empty()) << slurp_or_empty(events_);
}

// Through `exec` nobody is at a terminal to ask: the worker's compaction hooks are told so, as
// its turn hooks and the parent's are. The configuration, the definition and the hooks live in
// the user layer exec reads (XDG).
TEST_F(subagent_compaction, InExecTheSubagentsCompactionHooksSeeTheNonInteractiveFlagItsTurnHooksSee) {
  const fs::path user = dir_.path() / "xdg/config/ostrawind";
  fs::create_directories(user / "subagents");
  fs::copy_file(global() / "config.yaml", user / "config.yaml", fs::copy_options::overwrite_existing);
  fs::copy_file(global() / "subagents" / "worker.md", user / "subagents" / "worker.md",
                fs::copy_options::overwrite_existing);
  const fs::path record = dir_.path() / "mode.txt";
  std::string hooks = "[";
  for (const char* event : {"pre_compaction", "post_compaction", "post_model_turn"}) {
    json::object hook{{"name", std::string("mode-") + event},
                      {"event", event},
                      {"handler", json::object{{"bash", R"(echo "$OSTRAWIND_HOOK_EVENT $OSTRAWIND_MODEL_NAME )"
                                                        R"($OSTRAWIND_NON_INTERACTIVE" >> )" +
                                                            quoted(record)}}}};
    hooks += (hooks.size() > 1 ? ",\n" : "") + json::serialize(hook);
  }
  spit(user / "hooks.json", hooks + "]\n");

  const CommandResult run = run_shell("cd " + quoted(project()) + " && timeout 120 " + OW_BINARY +
                                      " exec 'start the worker' </dev/null 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = lines_of(slurp_or_empty(record));
  for (const char* seen : {"pre_compaction small true", "post_compaction small true", "post_model_turn small true",
                           "post_model_turn tiny true"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), seen), lines.end()) << seen << "\n" << slurp_or_empty(record);
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(" true")) << line;
  // Every model turn's hook ran, the parent's last one (the third re-direction) too: exec's end
  // waits for it. The parent: the spawn, the wait, its answer and three re-directions; the
  // worker: its progress, its read and its exit.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "post_model_turn tiny true"), 6) << slurp_or_empty(record);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "post_model_turn small true"), 3) << slurp_or_empty(record);
}

}  // namespace
}  // namespace ow::e2e
