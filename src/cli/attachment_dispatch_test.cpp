#include "cli/attachment_dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/terminal_env.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpc/fake_server.hpp"
#include "httpc/client.hpp"
#include "proc/start_token.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::HasSubstr;

Script answer(int status, std::string body) {
  std::vector<std::string> headers{"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())};
  return Script{{{httpc::testing::head(status, httpc::reason_phrase(status), headers) + body}}, false};
}
std::string error_body(std::string_view code, std::string_view message) {
  return rl::to_json(core::ErrorBody{std::string(code), std::string(message), std::nullopt});
}

// ---- terminal label and orchestrators ----

TEST(TerminalEnv, LabelFromEnvironment) {
  const std::string long_label(100, 'x');
  const std::string accents = std::string(79, 'a') + "éé";
  struct Row {
    const char* what;
    EnvPairs env;
    std::optional<std::string> label;
  } rows[] = {
      {"program and version", {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.5"}}, "iTerm.app 3.5"},
      {"blank version", {{"TERM_PROGRAM", "vscode"}, {"TERM_PROGRAM_VERSION", "  "}}, "vscode"},
      {"blank program falls back to TERM", {{"TERM_PROGRAM", " "}, {"TERM_PROGRAM_VERSION", "1"}, {"TERM", "xterm"}}, "xterm"},
      {"TERM only", {{"TERM", "xterm-256color"}}, "xterm-256color"},
      {"nothing", {{"HOME", "/h"}}, std::nullopt},
      {"later duplicate wins", {{"TERM", "a"}, {"TERM", "b"}}, "b"},
      {"trimmed", {{"TERM", "  kitty \t"}}, "kitty"},
      {"only spaces", {{"TERM", "    "}}, std::nullopt},
      {"tab inside drops it", {{"TERM", "a\tb"}}, std::nullopt},
      {"escape drops it", {{"TERM", "a\x1b[0m"}}, std::nullopt},
      {"C1 control drops it", {{"TERM", "a\xc2\x85z"}}, std::nullopt},
      {"control past the cut drops it", {{"TERM", long_label + "\x07"}}, std::nullopt},
      {"cut to 80 characters", {{"TERM", long_label}}, std::string(80, 'x')},
      {"multi-byte kept whole", {{"TERM", accents}}, std::string(79, 'a') + "é"},
      {"no second trim after the cut", {{"TERM", std::string(79, 'a') + " b"}}, std::string(79, 'a') + " "},
      {"invalid UTF-8 ignored", {{"TERM_PROGRAM", "\xff"}, {"TERM", "xterm"}}, "xterm"},
  };
  for (const auto& row : rows) EXPECT_EQ(terminal_label_from_env_map(row.env), row.label) << row.what;
}

TEST(TerminalEnv, Orchestrators) {
  struct Row {
    EnvPairs env;
    std::optional<std::string> list;
  } rows[] = {
      {{{"TMUX", "/tmp/tmux-1/default,1,0"}, {"DUDER_ENV", "1"}}, "tmux,duder"},
      {{{"TMUX", ""}}, std::nullopt},
      {{{"DUDER_ENV", "true"}}, std::nullopt},
      {{{"DUDER_ENV", "0"}}, std::nullopt},
      {{{"DUDER_ENV", "1"}, {"ZELLIJ", "0"}, {"TMUX", "x"}}, "tmux,zellij,duder"},
      {{{"tmux", "x"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(detect_orchestrators(row.env), row.list);
  EXPECT_EQ(orchestrator_set({{"ZELLIJ", "1"}, {"TMUX", "1"}}), (std::set<std::string>{"tmux", "zellij"}));
  EXPECT_TRUE(orchestrator_set({}).empty());
}

TEST(AttachmentDispatch, SmallTexts) {
  using namespace std::chrono;
  EXPECT_EQ(format_timeout_seconds(seconds(10)), "10");
  EXPECT_EQ(format_timeout_seconds(milliseconds(2500)), "2.5");
  EXPECT_EQ(format_timeout_seconds(seconds(35)), "35");
  EXPECT_EQ(timeout_text("TUI lease claim", seconds(10)), "TUI lease claim: timed out after 10 seconds");
  EXPECT_EQ(append_new_override_confirmation_hint({"--model m: timed out after 10 seconds", false}).message,
            "--model m: timed out after 10 seconds; the daemon may be waiting on an interactive confirmation that cannot "
            "be answered before attach");

  struct PathRow {
    const char* a;
    const char* b;
    bool same;
  } paths[] = {{"/a/b", "/a/b/", true}, {"/a/b", "/a/b", true}, {"/a//b", "/a/b", true}, {"/a/b", "/a/c", false},
               {"/a/b", "/a/b/c", false}, {"/a/b", "/a", false}};
  for (const auto& row : paths) EXPECT_EQ(same_project_path(row.a, row.b), row.same) << row.a << " vs " << row.b;

  const auto id = *core::SessionId::parse("0k3a9z-amber");
  core::TuiAttachmentSnapshot holder{.active_pid = 42};
  EXPECT_EQ(already_attached_text(id, holder),
            "Session 0k3a9z-amber already has an attached local TUI (pid 42). Use that TUI, detach it with Ctrl+D, or "
            "close that terminal before attaching again.\nYou can start another session in this directory with "
            "`ostrawind new`.");
  holder.active_terminal_label = "xterm";
  EXPECT_THAT(already_attached_text(id, holder), HasSubstr("local TUI (pid 42, xterm). Use"));
}

// ---- the claim and the calls after a spawn, against a scripted daemon ----

class ScriptedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    credential_ = dir_.path() / "credential.json";
    daemon::credential::DaemonCredential::generate().write_to_file(credential_).value();
  }

  // A record naming `server` for the project /work/p.
  core::SessionRecord record_for(const FakeServer& server) const {
    core::SessionRecord record;
    record.session_id = *core::SessionId::parse("0k3a9z-amber");
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.port = server.port();
    record.project_path = "/work/p";
    record.credential_file_path = credential_;
    return record;
  }

  static std::string health(std::string_view session, std::string_view project) {
    core::HealthResponse reply;
    reply.session_id = *core::SessionId::parse(session);
    reply.project_path = std::string(project);
    return rl::to_json(reply);
  }
  static std::string claimed() {
    core::TuiAttachClaimResponse response{.lease_id = *core::TuiAttachmentLeaseId::parse("6f0c3c8e-2a4b-4c1d-9e7f-0123456789ab"),
                                          .expires_at = {1767225900, 0}};
    return rl::to_json(response);
  }

  static std::vector<std::string> targets(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  base::TempDir dir_;
  fs::path credential_;
};

TEST_F(ScriptedDaemon, ClaimSequence) {
  const core::TuiAttachmentSnapshot holder{.active_pid = 7, .active_terminal_label = "kitty"};
  const std::string conflict = rl::to_json(core::TuiAttachmentConflictResponse::for_lease(holder));
  struct Row {
    const char* what;
    std::string health_body;
    int claim_status;
    std::string claim_body;
    std::string outcome;   // "claimed", "conflict: …" or "failed[unreachable]: …"
    bool claim_sent;
  } rows[] = {
      {"trailing separator matches", health("0k3a9z-amber", "/work/p/"), 200, claimed(), "claimed", true},
      {"session mismatch", health("1b2c3d-slate", "/work/p"), 200, claimed(),
       "failed: daemon health session mismatch: registry expected 0k3a9z-amber, daemon reported 1b2c3d-slate", false},
      {"project mismatch", health("0k3a9z-amber", "/work/q"), 200, claimed(),
       "failed: daemon health project path mismatch: registry expected /work/p, daemon reported /work/q", false},
      {"held", health("0k3a9z-amber", "/work/p"), 409, conflict,
       "conflict: an interactive TUI is already attached to this daemon from kitty (pid 7)", true},
      {"shutting down", health("0k3a9z-amber", "/work/p"), 409,
       error_body("daemon_shutting_down", "daemon shutdown has already begun"), "failed unreachable: daemon shutdown has begun",
       true},
      {"claim refused", health("0k3a9z-amber", "/work/p"), 400, error_body("invalid_tui_attachment", "pid must be a positive process id"),
       "failed: failed to claim TUI attachment lease: ", true},
      {"health answered 503", "", 200, claimed(), "failed unreachable: failed to verify daemon before attaching TUI: ", false},
  };
  for (const auto& row : rows) {
    FakeServer server([&](const Recorded& r) {
      if (r.target == "/health") return row.health_body.empty() ? answer(503, "down") : answer(200, row.health_body);
      return answer(row.claim_status, row.claim_body);
    });
    ProductionTuiLeaseClaimer claimer;
    ClaimOutcome outcome = claimer.claim(record_for(server));
    std::string got;
    if (std::holds_alternative<ClaimOutcome::Claimed>(outcome.v)) {
      const auto& lease = std::get<ClaimOutcome::Claimed>(outcome.v).lease;
      got = "claimed";
      EXPECT_EQ(lease.pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(lease.response.lease_id.to_string(), "6f0c3c8e-2a4b-4c1d-9e7f-0123456789ab");
    } else if (auto* held = std::get_if<ClaimOutcome::Conflict>(&outcome.v)) {
      got = "conflict: " + held->response.message;
    } else {
      const auto& failed = std::get<ClaimOutcome::Failed>(outcome.v);
      got = std::string(failed.unreachable ? "failed unreachable: " : "failed: ") + failed.report.message;
    }
    EXPECT_THAT(got, ::testing::StartsWith(row.outcome)) << row.what;
    const auto seen = targets(server);
    const bool claim_sent = std::find(seen.begin(), seen.end(), "POST /tui-attachment/claim") != seen.end();
    EXPECT_EQ(claim_sent, row.claim_sent) << row.what;
    for (const auto& r : server.requests()) {
      EXPECT_THAT(r.header("Authorization"), ::testing::StartsWith("Bearer ")) << row.what;
      if (r.target != "/tui-attachment/claim") continue;
      auto body = rl::try_from_json<core::TuiAttachClaimRequest>(r.body);
      ASSERT_TRUE(body) << r.body;
      EXPECT_EQ(body->pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(body->process_start_token, proc::process_start_token(::getpid()).value());
    }
  }
}

// A claim answered after the deadline: the labelled time-out, a report rather than a plain
// failure, so the default road spawns nothing. (Waits out the real 10 s.)
TEST_F(ScriptedDaemon, ClaimAnsweredTooLateTimesOut) {
  FakeServer server([&](const Recorded& r) {
    if (r.target == "/health") return answer(200, health("0k3a9z-amber", "/work/p"));
    Script late = answer(200, claimed());
    late.steps[0].delay_before = std::chrono::milliseconds(11'500);
    return late;
  });
  ProductionTuiLeaseClaimer claimer;
  ClaimOutcome outcome = claimer.claim(record_for(server));
  auto* failed = std::get_if<ClaimOutcome::Failed>(&outcome.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->unreachable);
  EXPECT_EQ(failed->report.message, "TUI lease claim: timed out after 10 seconds");
}

TEST_F(ScriptedDaemon, ClaimWithoutCredentialIsUnreachable) {
  FakeServer server([](const Recorded&) { return answer(200, "{}"); });
  core::SessionRecord record = record_for(server);
  record.credential_file_path.reset();
  ProductionTuiLeaseClaimer claimer;
  ClaimOutcome outcome = claimer.claim(record);
  auto* failed = std::get_if<ClaimOutcome::Failed>(&outcome.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->unreachable);
  EXPECT_EQ(failed->report.message, "session 0k3a9z-amber has no credential file path; cannot authenticate to daemon");
  EXPECT_TRUE(server.requests().empty());
}

// What `new` does after its spawn, with the daemon's answers scripted per path.
TEST_F(ScriptedDaemon, NewAfterSpawn) {
  const std::string applied_prefix =
      "failed to apply `ostrawind new` overrides; cleanup was attempted on a best-effort basis and earlier overrides may "
      "remain committed: ";
  struct Row {
    const char* what;
    NewArgs args;
    std::map<std::string, Script> answers;   // by target; anything else answers 200 {}
    std::string error;                        // empty: success
    std::vector<std::string> requests;
    std::string prompt_body;                  // the /prompt content sent, when one is
  };
  auto toggled = [](bool on) { return answer(200, on ? R"({"enabled":true})" : R"({"enabled":false})"); };
  std::vector<Row> rows;
  {
    Row row{"model, facet, model; no_change is success", {}, {}, "", {"POST /model", "POST /facet", "POST /model"}, ""};
    row.args.no_attach = true;
    row.args.model = "m2";
    row.args.facet = "plan";
    row.answers["/facet"] = answer(409, error_body("no_change", "already plan"));
    rows.push_back(std::move(row));
  }
  {
    Row row{"toggle reported off", {}, {}, applied_prefix + "--adventurously-auto-approve-plan: daemon reported the flag is off",
            {"POST /adventurous-handoff", "POST /terminate"}, ""};
    row.args.no_attach = true;
    row.args.adventurous_auto_approve_plan = true;
    row.args.model = "m2";
    row.answers["/adventurous-handoff"] = toggled(false);
    rows.push_back(std::move(row));
  }
  {
    Row row{"toggle on, then a model the daemon refuses", {}, {},
            applied_prefix + "--model nope: unexpected response status 501: ",
            {"POST /adventurous-handoff", "POST /model", "POST /terminate"}, ""};
    row.args.no_attach = true;
    row.args.adventurous_auto_approve_plan = true;
    row.args.model = "nope";
    row.answers["/adventurous-handoff"] = toggled(true);
    row.answers["/model"] = answer(501, error_body("not_implemented", "POST /model is not implemented yet"));
    rows.push_back(std::move(row));
  }
  {
    Row row{"blank prompt sends nothing", {}, {}, "", {}, ""};
    row.args.no_attach = true;
    row.args.prompt = "   ";
    rows.push_back(std::move(row));
  }
  {
    Row row{"prompt refused is only a warning", {}, {}, "", {"POST /prompt"}, "  hello "};
    row.args.no_attach = true;
    row.args.prompt = "  hello ";
    row.answers["/prompt"] = answer(501, error_body("not_implemented", "POST /prompt is not implemented yet"));
    rows.push_back(std::move(row));
  }
  for (auto& row : rows) {
    FakeServer server([&](const Recorded& r) {
      if (auto it = row.answers.find(r.target); it != row.answers.end()) return it->second;
      return answer(200, "{}");
    });
    SpawnedSession spawned{.record = record_for(server), .sessions_dir = dir_.path()};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CommandOutcome outcome = finish_new_session(spawned, row.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (row.error.empty()) {
      EXPECT_TRUE(outcome) << row.what << ": " << outcome.error().message;
      EXPECT_EQ(out, "session_id=0k3a9z-amber port=" + std::to_string(server.port()) + "\n") << row.what;
    } else {
      ASSERT_FALSE(outcome) << row.what;
      EXPECT_THAT(outcome.error().message, ::testing::StartsWith(row.error)) << row.what;
      EXPECT_EQ(out, "") << row.what;
    }
    EXPECT_EQ(targets(server), row.requests) << row.what;
    if (!row.prompt_body.empty()) {
      auto sent = rl::try_from_json<core::PromptRequest>(server.requests().back().body);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->content, row.prompt_body);
      EXPECT_EQ(server.requests().back().body.find("images"), std::string::npos);
      EXPECT_THAT(err, HasSubstr("warning: prompt submission did not complete: failed to submit prompt: unexpected response "
                                 "status 501: "));
      EXPECT_THAT(err, HasSubstr("; the daemon may still be processing it\n"));
    }
  }
}

// Clean-up without a readable credential warns and still sends its request, without a token.
TEST_F(ScriptedDaemon, CleanupFallsBackToUnauthenticated) {
  FakeServer server([](const Recorded&) { return answer(200, R"({"status":"terminating"})"); });
  core::SessionRecord record = record_for(server);
  record.credential_file_path = dir_.path() / "missing.json";
  ::testing::internal::CaptureStderr();
  terminate_daemon_best_effort(record);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: could not authenticate cleanup for session 0k3a9z-amber (pid " + std::to_string(::getpid()) +
                     ", port " + std::to_string(server.port()) +
                     "); attempted unauthenticated request. If it fails, terminate pid manually or re-attach and quit.\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/terminate");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "");
}

// A spawn that fails after the starting status leaves "failed" with its reason, not "starting".
TEST(SpawnFailure, DirectoryModeFailureIsRecorded) {
  base::TempDir dir;
  DaemonSpawnRequest request{.project_path = dir.path(), .sessions_dir = dir.path() / "sessions", .log_dir = dir.path() / "logs"};
  fs::create_directories(request.sessions_dir);
  SpawnEffects effects{.set_directory_mode = [](const fs::path&) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }};
  auto spawned = spawn_daemon_session(request, effects);
  ASSERT_FALSE(spawned);
  EXPECT_THAT(spawned.error(), ::testing::StartsWith("failed to set session dir mode: Operation not permitted (os error 1)"));
  // The one the readers find: the status file of the session's current directory.
  std::optional<core::SessionId> id;
  for (const auto& entry : fs::directory_iterator(request.sessions_dir)) id = core::SessionId::parse(entry.path().filename().string()).value();
  ASSERT_TRUE(id);
  std::ifstream in(daemon::startup_status::path_for(request.sessions_dir, *id));
  std::stringstream text;
  text << in.rdbuf();
  auto status = rl::try_from_json<daemon::startup_status::StartupStatus>(text.str());
  ASSERT_TRUE(status) << text.str();
  auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&status->v);
  ASSERT_NE(failed, nullptr) << text.str();
  EXPECT_EQ(failed->message, spawned.error());
}

}  // namespace
}  // namespace ow::cli
