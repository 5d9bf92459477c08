// Provider request diagnostics on the real daemon `ostrawind new --no-attach` starts, with the
// configuration in the user layer and a Messages server on 127.0.0.1 (httpc's FakeServer): with
// `daemon.logging.provider_request_diagnostics` each request sent is described in one INFO line
// whose body size is the size of the body the server received; without it each attempt logs the
// DEBUG skip line.
#include <gtest/gtest.h>

#include <regex>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

using httpc::testing::Recorded;

std::string messages_text_sse(std::string_view text) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
         "\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
         "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + std::string(text) + "\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

class request_diagnostics_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
  }
  void start(const std::string& url, bool diagnostics) {
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_anthropic_compatible}\n    protocol: anthropic_messages\n"
         "    url: \"" + url + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
         "daemon:\n  log_level: debug\n  cache_warming: never\n" +
             std::string(diagnostics ? "  logging: {provider_request_diagnostics: true}\n" : ""));
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const core::SessionId id = *core::SessionId::parse(m[1].str());
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    follow_events("events-" + std::to_string(diagnostics) + ".txt");
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    ASSERT_TRUE(wait_for([&] { return count_of(slurp_or_empty(events_), "\"type\":\"turn_outcome_v1\"") >= outcomes; }));
  }
  std::vector<std::string> log_lines(std::string_view message) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".log") continue;
      for (const std::string& line : lines_of(slurp(it->path())))
        if (line.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void stop() {
    stop_follower();
    stop_daemon(SIGTERM);
    std::vector<fs::path> logs;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") logs.push_back(entry.path());
    for (const fs::path& p : logs) fs::remove(p);
  }
};

std::vector<const Recorded*> turn_requests(const std::vector<Recorded>& all) {
  std::vector<const Recorded*> out;
  for (const Recorded& r : all)
    if (r.body.find("_infer_title") == std::string::npos) out.push_back(&r);
  return out;
}

TEST_F(request_diagnostics_e2e, EachRequestIsDescribedWhenAskedAndSkippedOtherwise) {
  for (const bool diagnostics : {true, false}) {
    SCOPED_TRACE(diagnostics ? "diagnostics on" : "diagnostics off");
    httpc::testing::FakeServer server([](const Recorded&) {
      return providers::testing::sse_answer(messages_text_sse("fine"), providers::testing::Delivery::whole);
    });
    start(server.url(""), diagnostics);
    prompt("first", 1);
    prompt("second", 2);
    const std::vector<Recorded> all = server.requests();
    const std::vector<const Recorded*> sent = turn_requests(all);
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<std::string> described = log_lines("provider request diagnostics");
    const std::vector<std::string> skipped = log_lines("provider request diagnostics skipped");
    if (diagnostics) {
      ASSERT_EQ(described.size(), 2u) << described.size();
      EXPECT_TRUE(skipped.empty());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_NE(described[i].find("\"serialized_body_bytes\":" + std::to_string(sent[i]->body.size()) + ","),
                  std::string::npos)
            << described[i];
        EXPECT_NE(described[i].find("\"collection_status\":\"collected\""), std::string::npos) << described[i];
      }
    } else {
      EXPECT_TRUE(described.empty());
      EXPECT_EQ(skipped.size(), 2u);
    }
    stop();
  }
}

}  // namespace
}  // namespace ow::e2e
