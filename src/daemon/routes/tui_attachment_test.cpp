// The attachment lease and client-context routes called directly on a runtime whose clock the
// test moves, so lapses happen exactly at the deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "proc/start_token.hpp"
#include "rt/runtime.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using session_history::testing::TempDir;
using ::testing::HasSubstr;

class StringBody final : public httpd::BodyReader {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  httpd::Task<std::expected<std::string, httpd::Response>> read(std::size_t) override { co_return body_; }

 private:
  std::string body_;
};

// A process id that no longer runs: a child that has exited and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

class LeaseRoutes : public ::testing::Test {
 protected:
  LeaseRoutes() {
    state::AppStateArgs args;
    args.context = state::SessionContext{core::SessionId::random(), dir_.path(), "untitled", base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = dir_.path() / "sessions";
    args.credential = std::make_shared<const std::string>(std::string(32, 'k'));
    args.selection.model = "m1";
    state_ = state::new_with_context_and_routes(std::move(args)).state;
    session_store::SessionStorage storage(state_->sessions_dir());
    storage.create_new_session(state_->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_metadata::SessionMetadata meta;
    meta.session_id = state_->session_id();
    meta.project_path = dir_.path();
    session_metadata::write_session_metadata(state_->sessions_dir(), state_->session_id(), meta).value();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };

  Answer call(RouteHandler handler, std::string method, std::string body = {}, std::string lease_param = {}) {
    httpd::Request request;
    request.method = std::move(method);
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body_reader = std::make_shared<StringBody>(std::move(body));
    }
    if (!lease_param.empty()) request.params.emplace("lease_id", lease_param);
    httpd::Response response = runtime_.block_on(handler(state_, request));
    return {response.status, response.body};
  }

  Answer claim(std::uint32_t pid, std::optional<std::uint64_t> token, std::optional<std::string> label = std::nullopt) {
    return call(claim_tui_attachment, "POST",
                rl::to_json(core::TuiAttachClaimRequest{.pid = pid, .process_start_token = token, .terminal_label = label}));
  }
  Answer heartbeat(const std::string& lease_id, std::uint32_t pid, std::optional<std::uint64_t> token) {
    return call(heartbeat_tui_attachment, "POST",
                rl::to_json(core::TuiAttachHeartbeatRequest{
                    .lease_id = *core::TuiAttachmentLeaseId::parse(lease_id), .pid = pid, .process_start_token = token}));
  }
  Answer get() { return call(get_tui_attachment, "GET"); }
  Answer release(const std::string& lease_id) { return call(release_tui_attachment, "DELETE", {}, lease_id); }

  static std::string lease_of(const Answer& a) { return rl::from_json<core::TuiAttachClaimResponse>(a.body).lease_id.to_string(); }

  fs::path marker() const {
    return history::resolve_session_dir(state_->sessions_dir(), state_->session_id()) / "tui-attachment.changed";
  }
  // Whether the marker was written since the last call, and forgets it.
  bool marker_touched() {
    const bool there = fs::exists(marker());
    fs::remove(marker());
    return there;
  }

  TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime_{{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test", .clock = clock_}};
  std::shared_ptr<state::AppState> state_;
  const std::uint32_t me_ = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t my_token_ = proc::process_start_token(::getpid()).value();
};

TEST_F(LeaseRoutes, ClaimValidation) {
  const std::string eighty(80, 'l');
  const std::string pid = std::to_string(me_);
  struct Row {
    std::string body;
    int status;
    std::string text;
  } rows[] = {
      {R"({"pid":0})", 400, R"({"code":"invalid_tui_attachment","message":"pid must be a positive process id"})"},
      {R"({"pid":)" + pid + R"(,"terminal_label":")" + eighty + R"(x"})", 400,
       "invalid terminal label: terminal label must be at most 80 Unicode scalar values"},
      {R"({"pid":)" + pid + R"(,"terminal_label":"a\tb"})", 400,
       "invalid terminal label: terminal label contains a control character"},
      {R"({"pid":)" + pid + R"(,"terminal_label":"\t )" + eighty + R"(\n","unknown":1})", 200, "lease_id"},
  };
  for (const auto& row : rows) {
    state_->lifecycle.tui_attachment.set(std::nullopt);
    Answer a = call(claim_tui_attachment, "POST", row.body);
    EXPECT_EQ(a.status, row.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(row.text));
  }
  EXPECT_EQ(state_->lifecycle.tui_attachment.get()->terminal_label, eighty);
  // The framework's rejections, before any step.
  EXPECT_EQ(call(claim_tui_attachment, "POST", R"({"pid":"x"})").status, 422);
  EXPECT_EQ(call(claim_tui_attachment, "POST", R"({"pid":)").status, 400);
  httpd::Request untyped;
  untyped.method = "POST";
  untyped.body_reader = std::make_shared<StringBody>(R"({"pid":1})");
  EXPECT_EQ(runtime_.block_on(claim_tui_attachment(state_, untyped)).status, 415);
}

TEST_F(LeaseRoutes, LeaseLifecycle) {
  // A blank label is stored as absent: no "from" in the message.
  Answer first = claim(me_, my_token_, "   ");
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr(R"("heartbeat_interval_seconds":20,"expires_after_seconds":300)"));
  EXPECT_TRUE(marker_touched());
  const std::string held = lease_of(first);
  // The marker: RFC 3339 with +00:00, no line end, 0600.
  claim(me_, my_token_);
  EXPECT_FALSE(marker_touched());

  // The holder itself claiming again is a conflict; so is anyone while it lives.
  Answer again = claim(me_, my_token_, "xterm");
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(again.body, HasSubstr("an interactive TUI is already attached to this daemon (pid " + std::to_string(me_) + ")"));
  EXPECT_THAT(again.body, HasSubstr(R"("active":{"active_pid":)" + std::to_string(me_)));
  EXPECT_THAT(get().body, ::testing::Not(HasSubstr("active_terminal_label")));

  struct Beat {
    const char* what;
    std::string lease;
    std::uint32_t pid;
    std::optional<std::uint64_t> token;
    int status;
    std::string text;
  } beats[] = {
      {"owner", held, me_, my_token_, 200, "expires_at"},
      {"without the token", held, me_, std::nullopt, 409, "TUI attachment heartbeat owner does not match lease"},
      {"another pid", held, me_ + 1, my_token_, 409, "tui_attachment_owner_mismatch"},
      {"another lease", "0190a1b2-0000-7000-8000-000000000000", me_, my_token_, 404, "TUI attachment lease is not active"},
      {"pid 0", held, 0, my_token_, 400, "pid must be a positive process id"},
  };
  for (const auto& beat : beats) {
    Answer a = heartbeat(beat.lease, beat.pid, beat.token);
    EXPECT_EQ(a.status, beat.status) << beat.what << ": " << a.body;
    EXPECT_THAT(a.body, HasSubstr(beat.text)) << beat.what;
  }
  EXPECT_FALSE(marker_touched());   // a refresh does not touch it

  // Heartbeat exactly at the deadline: lapsed, emptied, marker rewritten; GET then answers {}.
  clock_->advance(std::chrono::seconds(300));
  Answer late = heartbeat(held, me_, my_token_);
  EXPECT_EQ(late.status, 404);
  EXPECT_THAT(late.body, HasSubstr("TUI attachment lease expired"));
  EXPECT_TRUE(marker_touched());
  EXPECT_EQ(heartbeat(held, me_, my_token_).body,
            R"({"code":"tui_attachment_not_found","message":"no active TUI attachment lease"})");
  EXPECT_EQ(get().body, "{}");
  EXPECT_FALSE(marker_touched());

  // A lapsed lease found by GET goes, and the marker is rewritten once.
  const std::string second = lease_of(claim(me_, my_token_, "kitty"));
  marker_touched();
  clock_->advance(std::chrono::seconds(301));
  EXPECT_EQ(get().body, "{}");
  EXPECT_TRUE(marker_touched());
  EXPECT_EQ(get().body, "{}");
  EXPECT_FALSE(marker_touched());

  // Release: unknown id 204 and untouched; its own lapsed id empties the slot.
  const std::string third = lease_of(claim(me_, my_token_));
  marker_touched();
  EXPECT_EQ(release(second).status, 204);
  EXPECT_FALSE(marker_touched());
  clock_->advance(std::chrono::seconds(400));
  EXPECT_EQ(release(third).status, 204);
  EXPECT_TRUE(marker_touched());
  EXPECT_FALSE(state_->lifecycle.tui_attachment.get().has_value());
  EXPECT_EQ(release("not-a-uuid").status, 400);
}

TEST_F(LeaseRoutes, TakeoverFromAGoneOwner) {
  struct Row {
    const char* what;
    std::uint32_t pid;
    std::optional<std::uint64_t> token;
  } rows[] = {{"exited", dead_pid(), std::nullopt}, {"another start token", me_, my_token_ + 1}};
  for (const auto& row : rows) {
    state_->lifecycle.tui_attachment.set(std::nullopt);
    const std::string old_lease = lease_of(claim(row.pid, row.token, "old"));
    marker_touched();
    Answer took = claim(me_, my_token_, "new");
    ASSERT_EQ(took.status, 200) << row.what << ": " << took.body;
    EXPECT_NE(lease_of(took), old_lease);
    EXPECT_TRUE(marker_touched()) << row.what;
    EXPECT_THAT(heartbeat(old_lease, row.pid, row.token).body, HasSubstr("TUI attachment lease is not active"));
    EXPECT_THAT(get().body, HasSubstr(R"("active_terminal_label":"new")"));
  }
  // A holder with a label is named in the conflict.
  Answer blocked = claim(me_, std::nullopt);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_THAT(blocked.body, HasSubstr("already attached to this daemon from new (pid " + std::to_string(me_) + ")"));
}

TEST_F(LeaseRoutes, ShutdownRefusesClaimsOnly) {
  const std::string held = lease_of(claim(me_, my_token_));
  (void)state_->events.shutdown_sender->send(true);
  state_->lifecycle.tui_attachment.set(std::nullopt);
  Answer refused = claim(me_, my_token_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"code":"daemon_shutting_down","message":"daemon shutdown has already begun"})");
  // Heartbeats keep working: put the lease back and refresh it.
  state_->lifecycle.tui_attachment.set(state::new_lease({my_token_, me_}, std::nullopt,
                                                         {clock_->now(), clock_->utc_now()}));
  const std::string lease = state_->lifecycle.tui_attachment.get()->lease_id.to_string();
  EXPECT_EQ(heartbeat(lease, me_, my_token_).status, 200);
  EXPECT_EQ(release(lease).status, 204);
  (void)held;
}

TEST_F(LeaseRoutes, MarkerFormat) {
  claim(me_, my_token_);
  std::ifstream in(marker());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::MatchesRegex(R"(20[0-9-]+T[0-9:.]+\+00:00)"));
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LeaseRoutes, ClientContext) {
  auto post = [&](std::string body) { return call(client_context, "POST", std::move(body)); };
  auto recorded = [&] {
    std::ifstream in(session_metadata::metadata_path(state_->sessions_dir(), state_->session_id()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Row {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  } rows[] = {
      {"set", R"({"harness_type":"  Tui  ","orchestrators":[" Tmux","tmux","zellij"]})", 200,
       R"({"harness_type":"Tui","orchestrators":["tmux","zellij"]})"},
      {"empty body changes nothing", "{}", 200, R"({"harness_type":"Tui","orchestrators":["tmux","zellij"]})"},
      {"null keeps the harness", R"({"harness_type":null,"orchestrators":["ÉCRAN"]})", 200,
       R"({"harness_type":"Tui","orchestrators":["écran"]})"},
      {"blank entry refused, nothing changes", R"({"harness_type":"exec","orchestrators":["  "]})", 400,
       R"({"code":"invalid_client_context","message":"orchestrator entries must not be empty"})"},
      {"control inside the harness", R"({"harness_type":"a\u0007b"})", 400,
       R"({"code":"invalid_client_context","message":"harness type must not contain control characters"})"},
      {"control inside an entry", R"({"orchestrators":["t\u0085x"]})", 400,
       R"({"code":"invalid_client_context","message":"orchestrator entries must not contain control characters"})"},
      {"tabs at the ends trimmed", R"({"harness_type":"\ttui\n"})", 200, R"({"harness_type":"tui","orchestrators":["écran"]})"},
      {"clearing both", R"({"harness_type":"  ","orchestrators":[]})", 200, R"({"harness_type":"","orchestrators":[]})"},
      {"wrong shape", R"({"harness_type":3})", 422, "Failed to deserialize"},
  };
  for (const auto& row : rows) {
    Answer a = post(row.body);
    EXPECT_EQ(a.status, row.status) << row.what;
    EXPECT_THAT(a.body, HasSubstr(row.answer)) << row.what;
  }
  EXPECT_EQ(state_->client_context_snapshot(), (std::pair<std::string, std::vector<std::string>>{"", {}}));

  post(R"({"harness_type":"tui","orchestrators":["tmux"]})");
  EXPECT_THAT(recorded(), HasSubstr(R"("harness_type":"tui")"));
  // session.json cannot be written: 500 and memory rolled back.
  const fs::path meta = session_metadata::metadata_path(state_->sessions_dir(), state_->session_id());
  fs::remove(meta);
  fs::create_directory(meta);
  Answer failed = post(R"({"harness_type":"exec","orchestrators":[]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr(R"("code":"metadata_write_failed")"));
  EXPECT_EQ(state_->client_context_snapshot(), (std::pair<std::string, std::vector<std::string>>{"tui", {"tmux"}}));
}

}  // namespace
}  // namespace ow::daemon::routes

namespace ow::daemon::routes {
namespace {

// POST /terminate over the same lease slot: the lease decides only with `only_if_unattached`,
// and a lease lapses exactly at its deadline.
TEST_F(LeaseRoutes, TerminateAgainstTheLease) {
  auto terminate_with = [&](std::string query) {
    httpd::Request request;
    request.method = "POST";
    request.query = std::move(query);
    httpd::Response response = runtime_.block_on(terminate(state_, request));
    return Answer{response.status, response.body};
  };
  auto signalled = [&] { return state_->events.shutdown_receiver.has_changed().value_or(true); };
  auto put_lease = [&] {
    state_->lifecycle.tui_attachment.set(state::new_lease({my_token_, me_}, std::nullopt,
                                                           {clock_->now(), clock_->utc_now()}));
  };
  const std::string terminating = R"({"status":"terminating"})";
  const std::string attached = R"({"code":"tui_attached","message":"the session has an active TUI attachment"})";

  put_lease();
  const auto lease = state_->lifecycle.tui_attachment.get()->lease_id;
  Answer refused = terminate_with("only_if_unattached=true");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, attached);
  EXPECT_FALSE(signalled());
  EXPECT_EQ(state_->lifecycle.tui_attachment.get()->lease_id, lease);
  EXPECT_FALSE(marker_touched());   // the route leaves the change marker alone

  struct Row {
    std::string query;
    int status;
    std::string body;
  } bad[] = {
      {"only_if_unattached=maybe", 400, "invalid_query"},
      {"only_if_unattached=TRUE", 400, "invalid_query"},
      {"only_if_unattached=", 400, "invalid_query"},
  };
  for (const Row& row : bad) {
    Answer a = terminate_with(row.query);
    EXPECT_EQ(a.status, row.status) << row.query;
    EXPECT_THAT(a.body, HasSubstr(row.body)) << row.query;
    EXPECT_FALSE(signalled()) << row.query;
  }

  // One nanosecond before the deadline the lease still holds; at the deadline it has lapsed.
  const rt::Instant deadline = state_->lifecycle.tui_attachment.get()->deadline;
  clock_->advance(deadline - clock_->now() - std::chrono::nanoseconds(1));
  EXPECT_EQ(terminate_with("only_if_unattached=true").status, 409);
  clock_->advance(std::chrono::nanoseconds(1));
  Answer lapsed = terminate_with("only_if_unattached=true");
  EXPECT_EQ(lapsed.status, 200);
  EXPECT_EQ(lapsed.body, terminating);
  EXPECT_FALSE(state_->lifecycle.tui_attachment.get().has_value());
  EXPECT_TRUE(signalled());
}

TEST_F(LeaseRoutes, TerminateIgnoresTheLeaseUnlessAsked) {
  state_->lifecycle.tui_attachment.set(state::new_lease({my_token_, me_}, std::nullopt,
                                                         {clock_->now(), clock_->utc_now()}));
  for (std::string query : {"", "only_if_unattached=false", "other=1"}) {
    httpd::Request request;
    request.method = "POST";
    request.query = query;
    httpd::Response response = runtime_.block_on(terminate(state_, request));
    EXPECT_EQ(response.status, 200) << query;
    EXPECT_EQ(response.body, R"({"status":"terminating"})");
  }
  EXPECT_TRUE(state_->lifecycle.tui_attachment.get().has_value());
  EXPECT_TRUE(state_->events.shutdown_receiver.has_changed().value_or(true));
}

}  // namespace
}  // namespace ow::daemon::routes
