// `ostrawind exec` with each Chat Completions vendor configured in the user layer, against a
// fake vendor on 127.0.0.1: the headers of the POST, its reasoning members checked against the
// profile table's golden file for three levels, the recorded reply printed, and a refused entry
// stopping the run with the factory's message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e_helpers.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string chat_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ChatRun {
  int status = -1;
  std::string out, err;
};

class ChatVendorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-chat-vendors-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    ASSERT_EQ(std::system(("cd " + chat_quoted(root_ / "project") + " && git init -q .").c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void user_config(std::string_view yaml) { spit(root_ / "xdg/config/ostrawind/config.yaml", yaml); }
  ChatRun exec(const std::string& args) {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string command = "cd " + chat_quoted(root_ / "project") + " && timeout 60 env HOME=" +
                                chat_quoted(root_ / "home") + " XDG_CONFIG_HOME=" + chat_quoted(root_ / "xdg/config") +
                                " XDG_DATA_HOME=" + chat_quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                                chat_quoted(root_ / "xdg/cache") + " " + OW_BINARY + " exec " + args +
                                " </dev/null >" + chat_quoted(out) + " 2>" + chat_quoted(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  fs::path root_;
};

// The headers a vendor chooses, in order; identity headers by name only.
std::string chat_headers(const httpc::testing::Recorded& request) {
  std::string out;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string shown;
    if (lower == "content-type" || lower == "authorization")
      shown = name + ": " + value;
    else if (lower.starts_with("x-ostrawind-") || lower == "x-opencode-session")
      shown = name;
    if (!shown.empty()) out += (out.empty() ? "" : "; ") + shown;
  }
  return out;
}

// The members the profiles decide, from a body.
std::string profile_members(const boost::json::object& body) {
  std::string out;
  for (const char* name : {"max_tokens", "fail_fast", "reasoning_effort", "thinking", "chat_template_kwargs", "enable_thinking",
                           "stream_options"})
    if (const auto* v = body.if_contains(name)) out += std::string(name) + "=" + boost::json::serialize(*v) + " ";
  return out;
}

// "vendor column" to the golden body of the provider tests' profile table.
std::map<std::string, boost::json::object> golden_bodies() {
  std::ifstream in(std::string(OW_SOURCE_DIR) + "/src/providers/testdata/chat_vendor_bodies.golden");
  std::map<std::string, boost::json::object> out;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(' '), second = line.find(' ', first + 1);
    out[line.substr(0, second)] = boost::json::parse(line.substr(second + 1)).as_object();
  }
  return out;
}

TEST_F(ChatVendorsTest, EachVendorServesTurnsByItsProfile) {
  const struct {
    std::string key;        // the golden file's vendor
    std::string provider;   // kind and protocol
  } vendors[] = {
      {"deepinfra", "kind: {type: catalog, name: deepinfra}"},
      {"xiaomi", "kind: {type: catalog, name: xiaomi}"},
      {"moonshot", "kind: {type: catalog, name: moonshot}"},
      {"neuralwatt", "kind: {type: custom_open_ai_compatible}\n    protocol: neuralwatt_chat_completions"},
      {"mistral", "kind: {type: catalog, name: mistral}"},
      {"qwen", "kind: {type: catalog, name: qwencloud}"},
      {"google_ai", "kind: {type: catalog, name: google-ai}"},
      {"opencode_go", "kind: {type: catalog, name: ocgo-c}"},
  };
  const auto golden = golden_bodies();
  ASSERT_EQ(golden.size(), 40u);
  const std::string capture = providers::testing::read_capture("chat_text.sse");
  for (const auto& v : vendors) {
    // Xiaomi's endpoint takes no effort levels: its model has an on/off thinking mode.
    const bool thinking = v.key == "xiaomi";
    const std::string reasoning = thinking ? "{type: thinking, can_disable: true}"
                                           : "{type: effort, effort_set: custom, can_disable: true, levels: [low, medium]}";
    httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
      return providers::testing::sse_answer(capture, providers::testing::Delivery::whole);
    });
    user_config("providers:\n  vendor:\n    " + v.provider + "\n    url: \"" + server.url("/v1") +
                "\"\n    auth: {type: static_key, key: \"sk-e2e\", format: bearer_token}\n"
                "models:\n  m: {provider: vendor, provider_name: kimi-k3, class: full, context_window: 100000,"
                " max_tokens: 32000, max_output_tokens_per_turn: 4096,"
                " reasoning: " + reasoning + "}\n"
                "  plain: {provider: vendor, provider_name: kimi-k3, class: full, context_window: 100000,"
                " max_tokens: 32000, max_output_tokens_per_turn: 4096}\n"
                "modelgroups: {'ostrawind:default_model_full': m}\n");
    std::size_t seen = 0;
    for (const auto& [model, column] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "absent"}, {"m(none)", "none"}, {thinking ? "m(t)" : "m(medium)", thinking ? "t" : "medium"}}) {
      const ChatRun run = exec("--model " + chat_quoted(model) + " hello");
      EXPECT_EQ(run.status, 0) << v.key << " " << column << ": " << run.err.substr(0, 2000);
      EXPECT_NE(run.out.find("Hi th\u00e9re"), std::string::npos) << v.key << " " << column << ": " << run.out;
      const auto requests = server.requests();
      ASSERT_GT(requests.size(), seen) << v.key << " " << column;
      const auto& post = requests[seen];
      seen = requests.size();
      EXPECT_EQ(post.method, "POST");
      EXPECT_EQ(post.target, "/v1/chat/completions") << v.key;
      EXPECT_EQ(chat_headers(post), std::string("Content-Type: application/json; Authorization: Bearer sk-e2e; ") +
                                        "X-Ostrawind-Session; X-Ostrawind-Conversation" +
                                        (v.key == "opencode_go" ? "; x-opencode-session" : ""))
          << v.key;
      const auto body = boost::json::parse(post.body).as_object();
      const auto want = golden.find(v.key + " " + column);
      ASSERT_NE(want, golden.end()) << v.key << " " << column;
      EXPECT_EQ(profile_members(body), profile_members(want->second)) << v.key << " " << column;
      EXPECT_EQ(body.at("model").as_string(), "kimi-k3");
    }
  }
}

// The configuration refuses a key format a vendor cannot take; what reaches the vendor's
// construction is a custom header its client cannot send.
TEST_F(ChatVendorsTest, ARefusedEntryStopsTheRunNamingTheProvider) {
  for (const char* kind : {"kind: {type: catalog, name: deepinfra}", "kind: {type: catalog, name: xiaomi}",
                           "kind: {type: catalog, name: moonshot}", "kind: {type: catalog, name: mistral}",
                           "kind: {type: catalog, name: qwencloud}", "kind: {type: catalog, name: google-ai}",
                           "kind: {type: catalog, name: ocgo-c}",
                           "kind: {type: custom_open_ai_compatible}\n    protocol: neuralwatt_chat_completions"}) {
    user_config("providers:\n  vendor:\n    " + std::string(kind) +
                "\n    url: \"https://vendor.example/v1\"\n    auth: {type: static_key, key: k, format: bearer_token}\n"
                "    headers: {\"bad header\": v}\n"
                "models:\n  m: {provider: vendor, provider_name: x, class: full, context_window: 100000}\n"
                "modelgroups: {'ostrawind:default_model_full': m}\n");
    const ChatRun run = exec("hello");
    EXPECT_NE(run.status, 0) << kind;
    EXPECT_NE(run.err.find("failed to instantiate provider 'vendor': "), std::string::npos) << kind << ": " << run.err;
    EXPECT_NE(run.err.find("invalid custom header name \"bad header\": invalid HTTP header name"), std::string::npos)
        << kind << ": " << run.err;
    EXPECT_EQ(run.err.find("cannot serve yet"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace ow::e2e
