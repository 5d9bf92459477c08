// The daemon's liveness trail, from real daemons started as `new --no-attach` starts them: the
// test build ticks every 200 ms (OW_E2E_LIVENESS_TICK_MS) and can park every runtime worker
// once (OW_E2E_PARK_RUNTIME_MS); the product given the same variables ignores both.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class runtime_liveness_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) OW_SKIP_WITHOUT_PEER(false, "curl and python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");  // the user layer only
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", std::string(kSpawnConfig));
  }

  void start(const std::string& env, const char* binary = OW_BINARY) {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + env + " " + binary + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const auto id = *core::SessionId::parse(m[1].str());
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename().string().ends_with("-" + std::to_string(daemon_.pid) + ".log")) log_ = entry.path();
    ASSERT_FALSE(log_.empty());
    trail_ = log_.parent_path() / (log_.stem().string() + ".liveness.jsonl");
  }

  std::vector<json::object> records() const {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(trail_))) {
      json::error_code ec;
      json::value v = json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  std::vector<json::object> ticks() const {
    std::vector<json::object> out;
    for (auto& r : records())
      if (r.at("type") == "tick") out.push_back(r);
    return out;
  }
  std::string daemon_text() const { return slurp_or_empty(log_); }
  std::size_t count(const std::string& needle) const {
    const std::string text = daemon_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  CommandResult get(const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon_.token + "' -w '\\n%{http_code}' " +
                     "http://127.0.0.1:" + std::to_string(daemon_.port) + path);
  }
  static std::string body_of(const CommandResult& r) { return r.out.substr(0, r.out.rfind('\n')); }
  std::optional<json::object> liveness_entry() const {
    const CommandResult r = get("/feedback/artifacts");
    if (!r.out.ends_with("\n200")) return std::nullopt;
    const json::value manifest = json::parse(body_of(r));
    for (const auto& e : manifest.at("entries").as_array())
      if (e.at("kind") == "runtime_liveness") return e.as_object();
    return std::nullopt;
  }

  fs::path log_;
  fs::path trail_;
};

base::Timestamp ts_of(const json::object& o, std::string_view key) {
  return base::parse_rfc3339(std::string(o.at(key).as_string())).value();
}

TEST_F(runtime_liveness_e2e, TrailTicksHealthyCarriesTheCanaryAndEndsWithTheDisarm) {
  start("OW_E2E_LIVENESS_TICK_MS=200");
  ASSERT_TRUE(wait_for([&] { return ticks().size() >= 8 && count("\"dispatch metrics tick\"") >= 2; }))
      << slurp_or_empty(trail_);
  struct stat st {};
  ASSERT_EQ(::stat(trail_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first "dispatch metrics tick" line raised the canary the watchdog reads.
  base::Timestamp first_metrics{};
  for (const std::string& line : lines_of(daemon_text())) {
    if (line.find("\"dispatch metrics tick\"") == std::string::npos) continue;
    first_metrics = ts_of(json::parse(line).as_object(), "timestamp");
    break;
  }
  const std::vector<json::object> seen = ticks();
  for (const json::object& t : seen) {
    SCOPED_TRACE(json::serialize(t));
    if (t.at("tick").as_int64() >= 3) {
      EXPECT_EQ(t.at("status"), "healthy");
    }
    // A tick strictly one interval after the line has read the flag; one before it cannot have.
    const std::int64_t ms = ts_of(t, "ts").unix_millis() - first_metrics.unix_millis();
    if (ms > 200) {
      EXPECT_EQ(t.at("canary_observed"), true);
    }
    if (ms < 0) {
      EXPECT_EQ(t.at("canary_observed"), false);
    }
    EXPECT_TRUE(t.contains("num_workers") && t.contains("num_alive_tasks") && t.contains("global_queue_depth"));
  }
  EXPECT_EQ(seen.front().at("canary_observed"), false);
  EXPECT_EQ(seen.back().at("canary_observed"), true);
  EXPECT_GE(seen.front().at("num_workers").as_int64(), 1);

  // Listed as available, growing, and retrievable through the feedback routes.
  auto entry = liveness_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->at("availability"), "available") << json::serialize(*entry);
  const std::int64_t first_length = entry->at("byte_length").as_int64();
  ASSERT_TRUE(wait_for([&] {
    entry = liveness_entry();
    return entry && entry->at("byte_length").as_int64() > first_length;
  }));
  const CommandResult fetched = get("/feedback/artifacts/" + std::string(entry->at("artifact_id").as_string()) +
                                    "?version=" + std::string(entry->at("version_token").as_string()));
  ASSERT_TRUE(fetched.out.ends_with("\n200")) << fetched.out;
  EXPECT_NE(body_of(fetched).find("{\"type\":\"tick\",\"ts\":"), std::string::npos);

  // Terminated: the last line is the disarm, and nothing follows it.
  const CommandResult terminated = run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST -H "
                                             "'Authorization: Bearer " + daemon_.token + "' http://127.0.0.1:" +
                                             std::to_string(daemon_.port) + "/terminate");
  EXPECT_EQ(terminated.out, "200");
  started_ = false;
  const int status = reap(daemon_.pid);  // ours to reap: we are the daemon's subreaper
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string after_exit = slurp_or_empty(trail_);
  std::this_thread::sleep_for(600ms);  // three more ticks' time: none may be written
  EXPECT_EQ(slurp_or_empty(trail_), after_exit);
  const std::vector<json::object> all = records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().at("type"), "disarmed");
  EXPECT_EQ(all.back().at("reason"), "serve_exited");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const json::object& r) { return r.at("type") == "disarmed"; }), 1);
}

TEST_F(runtime_liveness_e2e, AParkedRuntimeIsReportedStalledAndThenRecovered) {
  start("OW_E2E_LIVENESS_TICK_MS=200 OW_E2E_PARK_RUNTIME_MS=2000");
  ASSERT_TRUE(wait_for([&] { return count("ostrawind daemon liveness recovered") >= 1; })) << daemon_text();
  const std::string text = daemon_text();
  EXPECT_EQ(count("ostrawind daemon liveness ALERT: runtime_stalled"), 1u) << text;
  EXPECT_LT(text.find("ostrawind daemon liveness ALERT: runtime_stalled"),
            text.rfind("ostrawind daemon liveness recovered"));
  // The notices are whole lines between the log's JSON lines.
  EXPECT_NE(text.find("\nostrawind daemon liveness ALERT: runtime_stalled\n"), std::string::npos);
  std::size_t stalled = 0, alerts = 0;
  for (const json::object& r : records()) {
    if (r.at("type") == "tick" && r.at("status") == "runtime_stalled") ++stalled;
    if (r.at("type") == "alert" && r.at("alert") == "runtime_stalled") {
      ++alerts;
      EXPECT_GE(r.at("last_probe_age_ms").as_int64(), 600);
      EXPECT_TRUE(r.at("thread_states").is_null());
      const auto& workers = r.at("runtime").at("workers").as_array();
      EXPECT_EQ(static_cast<std::int64_t>(workers.size()), r.at("runtime").at("num_workers").as_int64());
      for (const auto& w : workers) EXPECT_NE(w.at("thread_id"), "unknown");
    }
  }
  EXPECT_GE(stalled, 1u);
  EXPECT_EQ(stalled, alerts);
  // Still serving.
  EXPECT_TRUE(get("/health").out.ends_with("\n200"));
}

TEST_F(runtime_liveness_e2e, ADeletedTrailComesBackAndAnUnwritableOneIsReportedOnce) {
  start("OW_E2E_LIVENESS_TICK_MS=200");
  ASSERT_TRUE(wait_for([&] { return ticks().size() >= 2; }));
  fs::remove(trail_);
  ASSERT_TRUE(wait_for([&] { return !ticks().empty(); })) << "the trail was not created again";
  EXPECT_GT(ticks().front().at("tick").as_int64(), 1);

  // A link into a directory that does not exist: the trail cannot be opened, even by root.
  fs::remove(trail_);
  fs::create_symlink(dir_.path() / "missing" / "trail.jsonl", trail_);
  const std::string notice = "ostrawind liveness trail write failed: No such file or directory";
  ASSERT_TRUE(wait_for([&] { return count(notice) >= 1; })) << daemon_text();
  // Ten more ticks fail silently within the minute; the watchdog goes on ticking meanwhile (the
  // canary's line comes once per watchdog tick).
  const std::size_t before = count("\"dispatch metrics tick\"");
  ASSERT_TRUE(wait_for([&] { return count("\"dispatch metrics tick\"") >= before + 10; }));
  EXPECT_EQ(count(notice), 1u);
  fs::remove(trail_);
  ASSERT_TRUE(wait_for([&] { return !ticks().empty(); }));
  EXPECT_GT(ticks().front().at("tick").as_int64(), 10) << "ticks went on while the trail was unwritable";
}

TEST_F(runtime_liveness_e2e, TheProductIgnoresTheTestSettings) {
  start("OW_E2E_LIVENESS_TICK_MS=200 OW_E2E_PARK_RUNTIME_MS=2000", OW_PLAIN_BINARY);
  ASSERT_TRUE(wait_for([&] { return !ticks().empty(); })) << "no tick at the built-in interval";
  // At 200 ms dozens of ticks would be there by now, and the park would have been logged.
  EXPECT_EQ(ticks().size(), 1u);
  EXPECT_EQ(ticks().front().at("tick"), 1);
  EXPECT_EQ(count("parking every runtime worker"), 0u);
  EXPECT_EQ(count("ostrawind daemon liveness ALERT"), 0u);
}

}  // namespace
}  // namespace ow::e2e
