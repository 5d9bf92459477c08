// `ostrawind exec` with each Messages vendor configured in the user layer, against a fake
// vendor on 127.0.0.1: the headers and reasoning fields of the POST for three levels, the
// recorded reply printed, and a refused key stopping the run with the factory's message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/test_readme.hpp"
#include "e2e_helpers.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string vendor_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct VendorRun {
  int status = -1;
  std::string out, err;
};

class MessagesVendorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-vendors-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    ASSERT_EQ(std::system(("cd " + vendor_quoted(root_ / "project") + " && git init -q .").c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void user_config(std::string_view yaml) { spit(root_ / "xdg/config/ostrawind/config.yaml", yaml); }
  VendorRun exec(const std::string& args) {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string command = "cd " + vendor_quoted(root_ / "project") + " && timeout 60 env HOME=" +
                                vendor_quoted(root_ / "home") + " XDG_CONFIG_HOME=" + vendor_quoted(root_ / "xdg/config") +
                                " XDG_DATA_HOME=" + vendor_quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                                vendor_quoted(root_ / "xdg/cache") + " " + OW_BINARY + " exec " + args +
                                " </dev/null >" + vendor_quoted(out) + " 2>" + vendor_quoted(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  fs::path root_;
};

// The headers a vendor chooses, in order; identity headers by name only.
std::string chosen_headers(const httpc::testing::Recorded& request) {
  std::string out;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string shown;
    if (lower == "content-type" || lower == "anthropic-version" || lower == "authorization" || lower == "x-api-key" ||
        lower == "x-title" || lower == "anthropic-beta" || lower == "x-umans-websearch-provider")
      shown = name + ": " + value;
    else if (lower.starts_with("x-ostrawind-"))
      shown = name;
    if (!shown.empty()) out += (out.empty() ? "" : "; ") + shown;
  }
  return out;
}

// thinking and output_config of a body, "-" for an absent one.
std::string reasoning_of(const std::string& body) {
  const auto json = boost::json::parse(body).as_object();
  const auto field = [&](const char* name) {
    const auto* v = json.if_contains(name);
    return v ? boost::json::serialize(*v) : std::string("-");
  };
  return field("thinking") + " " + field("output_config");
}

struct Vendor {
  std::string name;
  std::string provider;   // the provider entry's kind, protocol and key format
  std::string model;      // the wire model name
  std::string headers;
  std::string none, low, xhigh;   // reasoning_of per level
};

TEST_F(MessagesVendorsTest, EachVendorServesTurnsWithItsHeadersAndReasoning) {
  const std::string identity = "; X-Ostrawind-Session; X-Ostrawind-Conversation";
  const std::string bearer = "Content-Type: application/json; anthropic-version: 2023-06-01; Authorization: Bearer sk-e2e";
  const std::string disabled = R"({"type":"disabled"})";
  const std::string adaptive = R"({"type":"adaptive","display":"summarized"})";
  const auto eff = [](std::string level) { return R"({"effort":")" + level + R"("})"; };
  const std::vector<Vendor> vendors = {
      {"deepseek", "kind: {type: catalog, name: deepseek}", "deepseek-v4-pro", bearer, disabled + " -", "- " + eff("high"),
       "- " + eff("max")},
      {"zai", "kind: {type: catalog, name: zai}", "glm-5.4", bearer, disabled + " -", adaptive + " " + eff("low"), "- -"},
      {"ollama", "kind: {type: catalog, name: ollama-cloud}", "kimi-k3", bearer, disabled + " -", "- " + eff("low"),
       "- " + eff("xhigh")},
      {"fireworks", "kind: {type: catalog, name: fireworks}", "accounts/fireworks/models/glm-5p3", bearer, disabled + " -",
       "- " + eff("low"), "- " + eff("high")},
      {"openrouter", "kind: {type: custom_anthropic_compatible}\n    protocol: open_router_messages", "anthropic/claude-x",
       "Content-Type: application/json; Authorization: Bearer sk-e2e; X-Title: Ostrawind; anthropic-version: 2023-06-01",
       "- -", adaptive + " " + eff("low"), adaptive + " " + eff("xhigh")},
      {"umans", "kind: {type: custom_anthropic_compatible}\n    protocol: umans_messages", "umans-coder",
       "Content-Type: application/json; anthropic-version: 2023-06-01; X-Umans-Websearch-Provider: none; x-api-key: sk-e2e",
       "- -", adaptive + " " + eff("low"), adaptive + " " + eff("xhigh")},
  };
  const std::string capture = providers::testing::read_capture("messages_text.sse");
  for (const Vendor& v : vendors) {
    httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
      return providers::testing::sse_answer(capture, providers::testing::Delivery::whole);
    });
    const std::string format = v.name == "umans" ? "anthropic_x_api_key" : "bearer_token";
    user_config("providers:\n  vendor:\n    " + v.provider + "\n    url: \"" + server.url("") +
                "\"\n    auth: {type: static_key, key: \"sk-e2e\", format: " + format + "}\n" +
                "models:\n  m: {provider: vendor, provider_name: " + v.model +
                ", class: full, context_window: 100000, variant: claude,"
                " reasoning: {type: effort, effort_set: custom, can_disable: true, levels: [low, xhigh]}}\n"
                "modelgroups: {'ostrawind:default_model_full': m}\n");
    std::size_t seen = 0;
    for (const auto& [level, expected] : std::vector<std::pair<std::string, std::string>>{
             {"none", v.none}, {"low", v.low}, {"xhigh", v.xhigh}}) {
      const VendorRun run = exec("--model " + vendor_quoted("m(" + level + ")") + " hello");
      EXPECT_EQ(run.status, 0) << v.name << " " << level << ": " << run.err.substr(0, 2000);
      EXPECT_NE(run.out.find("Hello, w\u00f6rld"), std::string::npos) << v.name << " " << level << ": " << run.out;
      const auto requests = server.requests();
      ASSERT_GT(requests.size(), seen) << v.name << " " << level;
      const auto& post = requests[seen];
      seen = requests.size();
      EXPECT_EQ(post.method, "POST") << v.name;
      EXPECT_EQ(post.target, "/v1/messages") << v.name;
      EXPECT_EQ(chosen_headers(post), v.headers + identity) << v.name << " " << level;
      EXPECT_EQ(reasoning_of(post.body), expected) << v.name << " " << level;
      const auto body = boost::json::parse(post.body).as_object();
      EXPECT_EQ(body.at("model").as_string(), v.model) << v.name;
      EXPECT_EQ(body.contains("session_id"), v.name == "openrouter") << v.name;
      // Claude markers travel only where the vendor's cache rule allows them.
      EXPECT_EQ(post.body.find("cache_control") != std::string::npos, v.name == "openrouter") << v.name;
    }
  }
}

// The README's custom OpenRouter entry, pointed at the fake service.
TEST_F(MessagesVendorsTest, TheReadmesOpenRouterEntryServesATurn) {
  std::string yaml;
  for (const auto& e : base::readme_examples(base::read_readme()))
    if (e.name == "openrouter-custom" && !e.blocks.empty()) yaml = e.blocks[0];
  ASSERT_FALSE(yaml.empty()) << "README.md has no quick-start:openrouter-custom example";
  httpc::testing::FakeServer server([](const httpc::testing::Recorded&) {
    return providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"),
                                          providers::testing::Delivery::whole);
  });
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"https://openrouter.ai/api", server.url("")}, {"$OPENROUTER_API_KEY", "sk-readme"}}) {
    const auto at = yaml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    yaml.replace(at, from.size(), to);
  }
  user_config(yaml);
  const VendorRun run = exec("--model " + vendor_quoted("fable(high)") + " hello");
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  EXPECT_NE(run.out.find("Hello, w\u00f6rld"), std::string::npos) << run.out;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-readme");
  EXPECT_EQ(requests[0].header("x-title"), "Ostrawind");
  EXPECT_EQ(reasoning_of(requests[0].body), R"({"type":"adaptive","display":"summarized"} {"effort":"high"})");
}

// The configuration already refuses a key format a vendor cannot take, so what reaches the
// vendor's construction is a custom header its client cannot send.
TEST_F(MessagesVendorsTest, ARefusedEntryStopsTheRunNamingTheProvider) {
  const std::vector<std::string> kinds = {
      "kind: {type: catalog, name: deepseek}",       "kind: {type: catalog, name: zai}",
      "kind: {type: catalog, name: ollama-cloud}",   "kind: {type: catalog, name: fireworks}",
      "kind: {type: custom_anthropic_compatible}\n    protocol: open_router_messages",
      "kind: {type: custom_anthropic_compatible}\n    protocol: umans_messages",
  };
  for (const std::string& kind : kinds) {
    user_config("providers:\n  vendor:\n    " + kind +
                "\n    url: \"https://vendor.example\"\n    auth: {type: static_key, key: k, format: bearer_token}\n"
                "    headers: {\"bad header\": v}\n"
                "models:\n  m: {provider: vendor, provider_name: x, class: full, context_window: 100000}\n"
                "modelgroups: {'ostrawind:default_model_full': m}\n");
    const VendorRun run = exec("hello");
    EXPECT_NE(run.status, 0) << kind;
    EXPECT_NE(run.err.find("failed to instantiate provider 'vendor': "), std::string::npos) << kind << ": " << run.err;
    EXPECT_NE(run.err.find("invalid custom header name \"bad header\": invalid HTTP header name"), std::string::npos)
        << kind << ": " << run.err;
    EXPECT_EQ(run.err.find("cannot serve yet"), std::string::npos) << run.err;
  }
  // And the configuration's own refusal of an x-api-key for DeepSeek names the field.
  user_config("providers:\n  vendor:\n    kind: {type: catalog, name: deepseek}\n"
              "    auth: {type: static_key, key: k, format: anthropic_x_api_key}\n");
  const VendorRun run = exec("hello");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("providers.vendor.auth: auth configuration is not valid for api_type DeepseekMessages"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ow::e2e
