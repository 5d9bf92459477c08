// The job routes against the real daemon: `ostrawind new --no-attach` with the scripted provider
// configured in the user layer. One turn backgrounds `sleep 30` and a `printf` of three lines to
// stdout and one to stderr with `shell_exec`, and starts a sub-agent whose own `shell_exec`
// waits for a gate file the test creates. curl lists, inspects, pages, reads and cancels them,
// and reads the sub-agent's history, also from log files the test writes beside it; the
// interface's daemon transport reaches each route once.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/test_peers.hpp"
#include "client/daemon_transport.hpp"
#include "core/message/message.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "rt/rt.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// The parent (model tiny) starts the three jobs at once; the sub-agent (model small) runs its
// gated call, then exits once the call's output is in its history. The output is computed, so
// the call's own text never matches.
const std::string kConfig = scripted_config(
    R"cfg(        - {matcher: {history_contains: "GATE-42"}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, input: {success: true, summary: "gate passed"}}]}}}
        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: g1, name: shell_exec, input: {command: "while [ ! -e sub-gate ]; do sleep 0.05; done; printf 'GATE-%d\\n' 42"}}]}}}
        - {matcher: {substring: "start jobs"}, count: 1, response: {tool_use: {calls: [{id: c1, name: shell_exec, input: {command: "sleep 30", background: true}}, {id: c2, name: shell_exec, input: {command: "printf 'one\\ntwo\\nthree\\n'; printf 'oops\\n' >&2", background: true}}, {id: c3, name: subagent, input: {subagent_type: tester, prompt: "Wait for the gate."}}]}}}
)cfg",
    "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
    "{ignore: {text: \"noted\"}}");

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kT = "2026-03-04T05:06:07Z";

std::string user_line(const std::string& content) {
  return std::string(R"({"type":"user","content":")") + content + R"(","prompt_id":")" + kP + R"(","emitted_at":")" + kT +
         R"("})";
}

struct Reply {
  int status = 0;
  std::string body;
  std::string truncated;   // the truncation header, empty when absent
  boost::json::value json() const { return boost::json::parse(body); }
};

class job_routes : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow:\n  - tool: shell_exec\n");
    spit(project() / ".ostrawind/subagents/tester.md",
         "---\nname: tester\ndescription: Waits for gates.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\n"
         "Run what the task names.\n");
  }
  void TearDown() override {
    if (fs::exists(project())) spit(project() / "sub-gate", "");
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path session_path() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }

  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }

  Reply request(const std::string& method, const std::string& target, bool with_token = true,
                const std::string& body = {}) const {
    std::string command = "curl -s --http1.1 -X " + method;
    if (with_token) command += " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      const fs::path file = dir_ / ("body-" + std::to_string(++bodies_));
      spit(file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(file);
    }
    command += " -w '\\n%{http_code}\\n%header{x-ostrawind-history-truncated}' 'http://127.0.0.1:" +
               std::to_string(port_) + target + "'";
    const std::string out = run_shell(command).out;
    Reply reply;
    const auto header_at = out.rfind('\n');
    const auto status_at = header_at == std::string::npos ? std::string::npos : out.rfind('\n', header_at - 1);
    if (status_at == std::string::npos) return reply;
    reply.truncated = out.substr(header_at + 1);
    reply.status = std::stoi(out.substr(status_at + 1, header_at - status_at - 1));
    reply.body = out.substr(0, status_at);
    return reply;
  }
  Reply get(const std::string& target) const { return request("GET", target); }

  std::vector<core::JobSnapshot> jobs() const {
    auto parsed = rl::try_from_json<std::vector<core::JobSnapshot>>(get("/jobs").body);
    return parsed ? *parsed : std::vector<core::JobSnapshot>{};
  }
  // The job whose command line or kind `pick` accepts, once there is one.
  std::optional<core::JobSnapshot> job_where(const std::function<bool(const core::JobSnapshot&)>& pick) const {
    for (const core::JobSnapshot& s : jobs())
      if (pick(s)) return s;
    return std::nullopt;
  }
  core::JobSnapshot detail(const std::string& handle) const {
    auto parsed = rl::try_from_json<core::JobSnapshot>(get("/job/" + handle).body);
    return parsed ? *parsed : core::JobSnapshot{};
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // The process groups of the daemon's descendants whose command line is `argv` (joined by NULs).
  std::vector<pid_t> groups_running(const std::string& argv) const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (slurp(entry.path() / "cmdline") != argv) continue;
      // Up the parent chain to the daemon.
      pid_t at = static_cast<pid_t>(std::stoi(name));
      pid_t group = 0;
      for (int depth = 0; depth < 16 && at > 1; ++depth) {
        const std::string stat = slurp("/proc/" + std::to_string(at) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) break;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (depth == 0) group = pgrp;
        if (parent == pid_) {
          out.push_back(group);
          break;
        }
        at = parent;
      }
    }
    return out;
  }

  // Whether a process of group `group` still runs. A killed member whose parent exited first
  // comes back to this test (the subreaper) and stays a zombie, which kill() still finds.
  static bool group_alive(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0, pgrp = 0;
      rest >> state >> parent >> pgrp;
      if (pgrp == group && state != "Z" && state != "X") return true;
    }
    return false;
  }

  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
  mutable int bodies_ = 0;
};

std::string error_json(const std::string& code, const std::string& message) {
  return rl::to_json(core::ErrorBody{code, message, std::nullopt});
}
const std::string kNoJob = R"({"code":"job_not_found","message":"no job with the given handle"})";

TEST_F(job_routes, ATurnsJobsAreListedPagedReadCancelledAndTheirSubagentWatched) {
  OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
  start();
  const Reply empty = get("/jobs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  core::PromptRequest prompt;
  prompt.content = "start jobs";
  ASSERT_EQ(request("POST", "/prompt", true, rl::to_json(prompt)).status, 202);
  const auto command_is = [](std::string_view text) {
    return [text](const core::JobSnapshot& s) { return s.command_line == text; };
  };
  const auto is_subagent = [](const core::JobSnapshot& s) { return s.kind.known() == core::KnownJobKind::Subagent; };
  // The sub-agent waits in its gated call: the snapshot samples its live conversation.
  ASSERT_TRUE(eventually([&] {
    const auto sub = job_where(is_subagent);
    return sub && sub->current_tool && jobs().size() == 3;
  })) << get("/jobs").body;
  const Reply listed = get("/jobs");
  EXPECT_EQ(written_schema_problems<std::vector<core::JobSnapshot>>(dir_.path(), listed.body), "") << listed.body;
  const std::string sleeper = job_where(command_is("sleep 30"))->handle;
  const std::string printer =
      job_where(command_is("printf 'one\\ntwo\\nthree\\n'; printf 'oops\\n' >&2"))->handle;
  const std::string sub = job_where(is_subagent)->handle;

  for (const std::string& handle : {sleeper, printer, sub}) {
    const Reply one = get("/job/" + handle);
    EXPECT_EQ(one.status, 200) << handle;
    EXPECT_EQ(written_schema_problems<core::JobSnapshot>(dir_.path(), one.body), "") << one.body;
    EXPECT_EQ(rl::from_json<core::JobSnapshot>(one.body).handle, handle);
  }
  EXPECT_EQ(get("/job/nope").status, 404);
  EXPECT_EQ(get("/job/nope").body, kNoJob);

  const core::JobSnapshot running = detail(sub);
  ASSERT_TRUE(running.current_tool) << rl::to_json(running);
  EXPECT_EQ(running.current_tool->tool_name, "shell_exec");
  EXPECT_EQ(running.current_tool->brief, "while [ ! -e sub-gate ]; do sleep 0.05; done; printf 'GATE-%d\\n' 42");
  ASSERT_TRUE(running.subagent_activity) << rl::to_json(running);
  EXPECT_NE(running.subagent_activity->find("[user] Wait for the gate."), std::string::npos) << *running.subagent_activity;

  // Output: the printf's pages, the refusals.
  ASSERT_TRUE(eventually([&] { return detail(printer).status.is_terminal(); })) << rl::to_json(detail(printer));
  const Reply out = get("/job/" + printer + "/output?channel=stdout");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(written_schema_problems<core::JobOutputPage>(dir_.path(), out.body), "") << out.body;
  const auto page = rl::from_json<core::JobOutputPage>(out.body);
  EXPECT_EQ(page.content, "one\ntwo\nthree\n");
  EXPECT_EQ(page.offset, 0u);
  EXPECT_EQ(page.limit, 4096u);
  EXPECT_EQ(page.total, 14u);
  EXPECT_EQ(rl::from_json<core::JobOutputPage>(get("/job/" + printer + "/output?channel=stderr").body).content, "oops\n");
  EXPECT_EQ(rl::from_json<core::JobOutputPage>(get("/job/" + printer + "/output?channel=stdout&offset=4&limit=3").body).content,
            "two");
  const Reply upper = get("/job/" + printer + "/output?channel=STDOUT");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.body, error_json("invalid_job_output_query", "unsupported output channel 'STDOUT'"));
  EXPECT_EQ(written_schema_problems<core::ErrorBody>(dir_.path(), upper.body), "");
  const Reply no_channel = get("/job/" + printer + "/output");
  EXPECT_EQ(no_channel.status, 400);
  EXPECT_EQ(no_channel.body,
            error_json("invalid_query", "Failed to deserialize query string: missing field `channel`"));
  for (const char* channel : {"stdout", "stderr", "STDOUT"}) {
    const Reply nope = get(std::string("/job/nope/output?channel=") + channel);
    EXPECT_EQ(nope.status, 404) << channel;
    EXPECT_EQ(nope.body, kNoJob) << channel;
  }

  // Results: none while sleep runs; the printf's once it ended.
  const Reply pending = get("/job/" + sleeper + "/result");
  EXPECT_EQ(pending.status, 404);
  EXPECT_EQ(pending.body, error_json("job_result_unavailable", "job result is not available"));
  const Reply result = get("/job/" + printer + "/result");
  EXPECT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(written_schema_problems<core::JobResultResponse>(dir_.path(), result.body), "") << result.body;
  const auto answer = rl::from_json<core::JobResultResponse>(result.body);
  EXPECT_EQ(answer.handle, printer);
  EXPECT_EQ(answer.status, (core::JobStatus{core::JobStatus::Completed{0, std::nullopt}}));
  EXPECT_FALSE(answer.is_error);
  EXPECT_NE(rl::to_json(answer.content).find("one"), std::string::npos) << result.body;

  // Cancel: the sleep's process group goes; a second cancel names the terminal status.
  const std::string sleep_argv = std::string("sleep\0" "30\0", 9);
  const std::vector<pid_t> groups = groups_running(sleep_argv);
  ASSERT_EQ(groups.size(), 1u) << "one sleep 30 under the daemon";
  const Reply cancelled = request("POST", "/job/" + sleeper + "/cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.body, "");
  EXPECT_TRUE(eventually([&] { return !group_alive(groups.front()); })) << "the group is gone";
  const Reply again = request("POST", "/job/" + sleeper + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_json("job_already_terminal", "job is already terminal with status cancelled"));
  EXPECT_EQ(request("POST", "/job/nope/cancel").body, kNoJob);
  EXPECT_EQ(request("POST", "/job/nope/cancel").status, 404);

  // The sub-agent's own history: its entries, under either spelling of its handle.
  const Reply history = get("/subagent/" + sub + "/history");
  EXPECT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.truncated, "");
  EXPECT_EQ(written_schema_problems<std::vector<core::Message>>(dir_.path(), history.body), "") << history.body;
  EXPECT_NE(history.body.find("Wait for the gate."), std::string::npos) << history.body;
  std::string underscored = sub;
  for (char& c : underscored)
    if (c == ':') c = '_';
  ASSERT_NE(underscored, sub) << "the handle has a ':' to replace";
  EXPECT_EQ(get("/subagent/" + underscored + "/history").body, history.body);
  const Reply never = get("/subagent/tester:never/history");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, error_json("subagent_not_found", "no history file found for the given subagent handle"));

  // Once the gate opens the sub-agent ends: only its retained texts stay, taken from the whole
  // run (the exit tool's result, which no sample while it waited could hold).
  spit(project() / "sub-gate", "");
  ASSERT_TRUE(eventually([&] { return detail(sub).status.is_terminal(); })) << rl::to_json(detail(sub));
  const core::JobSnapshot ended = detail(sub);
  EXPECT_FALSE(ended.current_tool) << rl::to_json(ended);
  ASSERT_TRUE(ended.subagent_activity) << rl::to_json(ended);
  EXPECT_TRUE(ended.subagent_activity->ends_with("[tool_result] success: true")) << *ended.subagent_activity;

  // Every route refuses a request without the token.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/jobs"},
           {"GET", "/job/" + printer},
           {"GET", "/job/" + printer + "/result"},
           {"GET", "/job/" + printer + "/output?channel=stdout"},
           {"POST", "/job/" + printer + "/cancel"},
           {"GET", "/subagent/" + sub + "/history"}}) {
    const Reply refused = request(method, target, false);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body, R"({"code":"unauthorized","message":"missing Authorization header"})") << target;
  }
}

TEST_F(job_routes, SubagentHistoryPagesAreCappedAndWindowed) {
  start();
  const auto write_log = [&](const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    spit(session_path() / ("subagent-" + name + ".jsonl"), text);
  };
  const auto entries = [](const Reply& reply) {
    auto parsed = rl::try_from_json<std::vector<core::Message>>(reply.body);
    return parsed ? parsed->size() : std::size_t{0};
  };
  write_log("tester_many", std::vector<std::string>(201, user_line("small")));
  write_log("tester_fewer", std::vector<std::string>(199, user_line("small")));
  write_log("tester_lots", std::vector<std::string>(5000, user_line("small")));
  write_log("tester_giant", {user_line(std::string(2 * 1024 * 1024, 'g')), user_line("after")});
  write_log("tester_reasoning",
            {std::string(R"({"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"reasoning_text":)"
                         R"("thought","payload":{"kind":"provider_tagged","provider_id":"p","evidence":{"secret":"EVIDENCE"}}}},)"
                         R"({"type":"text","text":"said"}],"prompt_id":")") +
                 kP + R"(","emitted_at":")" + kT + R"("})"});

  const Reply many = get("/subagent/tester:many/history");
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(entries(many), 200u);
  EXPECT_EQ(many.truncated, "true");
  const Reply fewer = get("/subagent/tester:fewer/history");
  EXPECT_EQ(entries(fewer), 199u);
  EXPECT_EQ(fewer.truncated, "");
  const Reply window = get("/subagent/tester:lots/history?limit=1000");
  EXPECT_EQ(entries(window), 1000u);
  EXPECT_EQ(window.truncated, "");
  const Reply giant = get("/subagent/tester:giant/history");
  EXPECT_EQ(entries(giant), 1u);
  EXPECT_EQ(giant.truncated, "true");
  const Reply past = get("/subagent/tester:fewer/history?offset=200");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, error_json("invalid_history_window", "offset must not exceed subagent history length"));
  const Reply at_end = get("/subagent/tester:fewer/history?offset=199");
  EXPECT_EQ(at_end.status, 200);
  EXPECT_EQ(at_end.body, "[]");
  const Reply reasoning = get("/subagent/tester:reasoning/history");
  EXPECT_EQ(reasoning.status, 200);
  EXPECT_EQ(reasoning.body.find("EVIDENCE"), std::string::npos) << reasoning.body;
  EXPECT_NE(reasoning.body.find("thought"), std::string::npos) << reasoning.body;
  EXPECT_NE(reasoning.body.find("said"), std::string::npos) << reasoning.body;
}

// The interface's transport, one call per operation, against what the daemon really answers.
TEST_F(job_routes, TheInterfacesTransportReachesEveryJobRoute) {
  start();
  core::PromptRequest prompt;
  prompt.content = "start jobs";
  ASSERT_EQ(request("POST", "/prompt", true, rl::to_json(prompt)).status, 202);
  std::optional<core::JobSnapshot> sleeper, printer, sub;
  ASSERT_TRUE(eventually([&] {
    for (const core::JobSnapshot& s : jobs()) {
      if (s.command_line == "sleep 30") sleeper = s;
      else if (s.kind.known() == core::KnownJobKind::Subagent) sub = s;
      else printer = s;
    }
    return sleeper && sub && printer && printer->status.is_terminal();
  })) << get("/jobs").body;

  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-e2e"});
  auto transport =
      client::ProductionDaemonTransport::from_base_url("http://127.0.0.1:" + std::to_string(port_), token_).value();
  auto detail = runtime.block_on(transport.get_job(printer->handle));
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->handle, printer->handle);
  auto missing = runtime.block_on(transport.get_job("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_missing_job()) << missing.error().display();
  auto page = runtime.block_on(transport.get_job_output(printer->handle, core::JobOutputChannel::Stderr, std::nullopt, 2));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->content, "oo");
  auto result = runtime.block_on(transport.get_job_result(printer->handle));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->handle, printer->handle);
  auto cancelled = runtime.block_on(transport.cancel_job(sleeper->handle));
  EXPECT_TRUE(cancelled) << cancelled.error().display();
  auto again = runtime.block_on(transport.cancel_job(sleeper->handle));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("job is already terminal with status cancelled"), std::string::npos)
      << again.error().display();
  auto history = runtime.block_on(transport.get_subagent_history_windowed(sub->handle, std::nullopt, std::nullopt));
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_FALSE(history->messages.empty());
  EXPECT_FALSE(history->truncated);
  spit(session_path() / "subagent-tester_many.jsonl", [] {
    std::string text;
    for (int i = 0; i < 201; ++i) text += user_line("small") + "\n";
    return text;
  }());
  auto capped = runtime.block_on(transport.get_subagent_history_windowed("tester:many", std::nullopt, std::nullopt));
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_EQ(capped->messages.size(), 200u);
  EXPECT_TRUE(capped->truncated);
}

}  // namespace
}  // namespace ow::e2e
