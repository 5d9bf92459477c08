// The feedback routes of the real daemon, driven with curl and python3: the artifact manifest,
// verified and redacted retrievals in every mode (zstd checked with the zstd command), stale
// and replaced files, the shared retrieval budget, and the daemon log's metadata.
#include <gtest/gtest.h>

#include <random>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/content/native_compaction.hpp"
#include "daemon_session.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::spit;

constexpr std::string_view kSecret = "sk-feedback-planted-credential-7f3a9c";

std::string boundary_line() {
  core::NativeCompactionBoundaryV1 boundary;
  boundary.protocol = "responses_trigger_v1";
  boundary.protocol_version = 1;
  boundary.continuation = core::NativeContinuationV1::make(
                              {}, core::NativeOpaqueItemV1::make(rl::Json(boost::json::object{
                                                                     {"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", kSecret}}))
                                      .value())
                              .value();
  core::NativeCarrierManifestEntryV1 entry;
  entry.kind = "provider_visible_daemon_context";
  entry.payload = rl::Json(boost::json::object{{"secret", kSecret}});
  boundary.carriers.entries.push_back(entry);
  return R"({"message":{"type":"native_compaction_boundary_v1","boundary":)" + rl::to_json(boundary) + "}}\n";
}

class feedback_artifacts : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3() || run_shell("zstd --version >/dev/null 2>&1 && echo yes").out != "yes\n")
      OW_SKIP_WITHOUT_PEER(false, "curl, python3 and zstd");
    // The configuration lives in the user layer only (the daemon is handed it as its global directory).
    spit(global() / "config.yaml", std::string(kSpawnConfig));
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
};

TEST_F(feedback_artifacts, ManifestRetrievalAndDaemonLog) {
  spawn();
  ASSERT_TRUE(wait_for([&] { return curl_health(daemon_.port, daemon_.token).ends_with("\n200"); }));
  const fs::path dir = session_dir(daemon_.id);
  // The session log with a native boundary, a tool result and a Copilot payload carrying the secret.
  std::string log = slurp_or_empty(log_path());
  log += boundary_line();
  log += R"({"message":{"type":"tool_result","content":"done"}})" "\n";
  log += R"({"message":{"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"payload":")" +
         std::string(kSecret) + R"("}}]}})" "\n";
  spit(log_path(), log);
  spit(dir / "subagent-worker.jsonl", R"({"message":{"type":"user","content":"work"}})" "\n");
  // Incompressible padding, so that the compressed body outgrows the socket buffers.
  std::mt19937_64 rng(7);
  std::string padded;
  padded.reserve(31u << 20);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (padded.size() < (30u << 20)) {
    padded += R"({"pad":")";
    for (int i = 0; i < 4000; ++i) padded.push_back(alphabet[rng() & 63]);
    padded += "\"}\n";
  }
  spit(dir / "subagent-padded.jsonl", padded);

  std::string daemon_log_file;
  for (const auto& entry : fs::directory_iterator(logs()))
    if (entry.path().filename().string().ends_with("-" + std::to_string(daemon_.pid) + ".log"))
      daemon_log_file = entry.path().string();
  ASSERT_FALSE(daemon_log_file.empty());
  const auto run = run_shell("/usr/bin/python3 " + e2e::quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e/feedback_artifacts_check.py") +
                             " " + std::to_string(daemon_.port) + " " + daemon_.token + " " + e2e::quoted(dir) + " " +
                             e2e::quoted(daemon_log_file) + " " + std::string(kSecret) + " 2>&1");
  EXPECT_EQ(run.out, "ok\n");
  const std::string daemon_text = daemon_log(daemon_.pid);
  EXPECT_NE(daemon_text.find("feedback artifact retrieval failed"), std::string::npos);
  // The correlation header reaches the warning cut to 64 bytes.
  EXPECT_NE(daemon_text.find("\"correlation_id\":\"" + std::string(64, 'c') + "\""), std::string::npos);
  EXPECT_EQ(daemon_text.find(daemon_.token), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
