// GET /attachments/{artifact_id} of a real daemon (`ostrawind new --no-attach`, the scripted
// provider in the user layer), driven with curl: an image sent with a prompt comes back through
// the public export's artifact id, a large attachment in 8 MiB chunks, and what is refused.
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

// A valid PNG of one red pixel.
const std::string kPngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

class attachments_route : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) OW_SKIP_WITHOUT_PEER(false, "curl and python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");  // the user layer only
  }
  void start(const std::string& config) {
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", config);
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const auto id = *core::SessionId::parse(m[1].str());
    sessions_ = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_, id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    attachments_ = daemon::session_store::SessionStorage(sessions_).resolve_dir(id) / "attachments";
  }

  // The body, then the status on its own line.
  std::pair<std::string, std::string> get(const std::string& path, bool bearer = true) const {
    const std::string auth = bearer ? "-H 'Authorization: Bearer " + daemon_.token + "' " : std::string();
    const std::string out = run_shell("curl -s --http1.1 " + auth + "-w '\\n%{http_code}' 'http://127.0.0.1:" +
                                      std::to_string(daemon_.port) + path + "'")
                                .out;
    const auto nl = out.rfind('\n');
    return {out.substr(0, nl), out.substr(nl + 1)};
  }
  std::string daemon_text() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename().string().ends_with("-" + std::to_string(daemon_.pid) + ".log"))
        return slurp_or_empty(entry.path());
    return {};
  }
  // The decoded bytes of a 200 chunk, checking its other members.
  static std::string chunk_bytes(const std::string& body, const std::string& id, std::uint64_t total,
                                 std::uint64_t offset) {
    const json::value v = json::parse(body);
    EXPECT_EQ(v.at("artifact_id"), id.c_str());
    EXPECT_EQ(v.at("media_type"), "application/octet-stream");
    EXPECT_EQ(v.at("total_length").to_number<std::uint64_t>(), total);
    EXPECT_EQ(v.at("offset").to_number<std::uint64_t>(), offset);
    const auto decoded = base::base64_decode(std::string(v.at("data_base64").as_string())).value();
    return std::string(decoded.begin(), decoded.end());
  }
  std::string minted_id() const { return core::PublicArtifactId::random().as_str(); }

  fs::path sessions_;
  fs::path attachments_;
};

// The first image handle of the public export, found wherever it sits.
std::optional<std::string> image_artifact(const json::value& v) {
  if (v.is_object()) {
    const json::object& o = v.as_object();
    const json::value* media = o.if_contains("media_type");
    const json::value* id = o.if_contains("artifact_id");
    if (media && id && media->is_string() && media->as_string().starts_with("image/")) return std::string(id->as_string());
    for (const auto& kv : o)
      if (auto found = image_artifact(kv.value())) return found;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (auto found = image_artifact(e)) return found;
  }
  return std::nullopt;
}

// One text answer as the chat completions dialect streams it.
std::string chat_text_sse(const std::string& text) {
  const json::object chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", "m-1"},
                           {"choices", json::array{json::object{{"index", 0},
                                                                {"delta", json::object{{"role", "assistant"}, {"content", text}}},
                                                                {"finish_reason", nullptr}}}}};
  return "data: " + json::serialize(chunk) +
         "\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

TEST_F(attachments_route, AnImageOfThePublicExportComesBackWhole) {
  // A vision model behind a chat completions peer: the scripted provider takes no images.
  httpc::testing::FakeServer server([](const httpc::testing::Recorded&) {
    return providers::testing::sse_answer(chat_text_sse("seen"), providers::testing::Delivery::whole);
  });
  start("providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
        "    url: \"" + server.url("/v1") + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
        "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, supports_vision: true}\n");
  spit(dir_.path() / "prompt.json",
       json::serialize(json::object{
           {"content", "look"}, {"images", json::array{json::object{{"media_type", "image/png"}, {"data", kPngBase64}}}}}));
  const CommandResult posted =
      run_shell("curl -s --http1.1 -o " + quoted(dir_.path() / "prompt-answer") + " -w '%{http_code}' -X POST -H 'Authorization: Bearer " + daemon_.token +
                "' -H 'Content-Type: application/json' --data-binary @" + quoted(dir_.path() / "prompt.json") +
                " http://127.0.0.1:" + std::to_string(daemon_.port) + "/prompt");
  ASSERT_EQ(posted.out, "202") << slurp_or_empty(dir_.path() / "prompt-answer");
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for([&] {
    const auto [body, status] = get("/history?checkpoint=fresh");
    if (status != "200") return false;
    id = image_artifact(json::parse(body));
    return id.has_value();
  })) << get("/history?checkpoint=fresh").first;
  const auto png = base::base64_decode(kPngBase64).value();
  const auto [body, status] = get("/attachments/" + *id);
  ASSERT_EQ(status, "200") << body;
  EXPECT_EQ(chunk_bytes(body, *id, png.size(), 0), std::string(png.begin(), png.end()));

  // The router's one line for the request names the id, the query and the session.
  std::string line;
  ASSERT_TRUE(wait_for([&] {
    for (const std::string& l : lines_of(daemon_text()))
      if (l.find("\"message\":\"attachment\"") != std::string::npos) line = l;
    return !line.empty();
  }));
  const json::object fields = json::parse(line).at("fields").as_object();
  EXPECT_EQ(fields.at("artifact_id"), ("\"" + *id + "\"").c_str()) << line;
  EXPECT_EQ(fields.at("query"), "AttachmentQuery { offset: None }") << line;
  EXPECT_EQ(fields.at("session_id"), daemon_.id.as_str().c_str()) << line;
  EXPECT_EQ(fields.at("status"), 200) << line;
}

TEST_F(attachments_route, ALargeAttachmentComesInChunksAndTheRestIsRefused) {
  start(std::string(kSpawnConfig));
  fs::create_directories(attachments_);
  const std::string big_id = minted_id();
  std::string big(10'485'760, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  spit(attachments_ / (big_id + ".bin"), big);
  const std::string empty_id = minted_id();
  spit(attachments_ / (empty_id + ".bin"), "");
  const std::string link_id = minted_id();
  fs::create_symlink(attachments_ / (big_id + ".bin"), attachments_ / (link_id + ".bin"));

  auto [first, s1] = get("/attachments/" + big_id);
  ASSERT_EQ(s1, "200");
  const std::string head = chunk_bytes(first, big_id, big.size(), 0);
  EXPECT_EQ(head.size(), 8'388'608u);
  auto [second, s2] = get("/attachments/" + big_id + "?offset=8388608&colour=red");
  ASSERT_EQ(s2, "200") << "an unknown key is ignored";
  const std::string tail = chunk_bytes(second, big_id, big.size(), 8'388'608);
  EXPECT_EQ(tail.size(), 2'097'152u);
  EXPECT_TRUE(head + tail == big);

  const std::string bad_id =
      R"({"code":"invalid_artifact_id","message":"artifact id must be an opaque id minted by the daemon"})";
  const std::string unavailable = R"({"code":"history_unavailable","message":"history unavailable"})";
  struct Row {
    const char* name;
    std::string path;
    bool bearer;
    std::string status;
    std::string body;  // exact; empty: not compared
  };
  const std::string id22 = minted_id();
  const std::vector<Row> rows = {
      {"21 characters", "/attachments/" + id22.substr(0, 21), true, "400", bad_id},
      {"23 characters", "/attachments/" + id22 + "A", true, "400", bad_id},
      {"padded", "/attachments/" + id22.substr(0, 20) + "==", true, "400", bad_id},
      {"a plus", "/attachments/" + id22.substr(0, 21) + "+", true, "400", bad_id},
      {"an encoded slash", "/attachments/" + id22.substr(0, 19) + "%2F", true, "400", bad_id},
      {"a negative offset", "/attachments/" + big_id + "?offset=-5", true, "400",
       R"({"code":"invalid_query","message":"Failed to deserialize query string: offset: expected an unsigned integer, got \"-5\""})"},
      {"offset at the end", "/attachments/" + big_id + "?offset=10485760", true, "404", unavailable},
      {"an empty attachment", "/attachments/" + empty_id, true, "404", unavailable},
      {"no such attachment", "/attachments/" + minted_id(), true, "404", unavailable},
      {"a symbolic link", "/attachments/" + link_id, true, "404", unavailable},
      {"no bearer token", "/attachments/" + big_id, false, "401", ""},
  };
  for (const Row& row : rows) {
    const auto [body, status] = get(row.path, row.bearer);
    EXPECT_EQ(status, row.status) << row.name << ": " << body;
    if (!row.body.empty()) {
      EXPECT_EQ(body, row.body) << row.name;
    }
  }
  // The public history's own errors answer as before through the shared response.
  const auto [history, status] = get("/history?checkpoint=FRESH");
  EXPECT_EQ(status, "400");
  EXPECT_EQ(history, R"({"code":"invalid_cursor","message":"invalid token or cursor"})");
}

}  // namespace
}  // namespace ow::e2e
