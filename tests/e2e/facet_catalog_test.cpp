// What clients learn of the facets from a real daemon started by `ostrawind new --no-attach`
// (configuration in the user layer, fresh HOME), read with curl: the catalog of
// GET /daemon-state with its secrets scrubbed, GET /tools/effective for the active and for
// named facets, and a literal configured key removed from the public history.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "core/catalog/catalog.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/wire/plugin_status.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr std::string_view kExportedKey = "sk-test-12345678";
constexpr std::string_view kLiteralKey = "sk-literal-configured-42";

// The offline provider with a literal key, two models and a group routed to the second.
std::string user_configuration() {
  return "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: static_key, key: \"" + std::string(kLiteralKey) + "\"}\n"
         "    test: {rules: [], default: {ignore: {text: \"noted\"}}}\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
         "  big: {provider: scripted, provider_name: big-1, class: mini, context_window: 200000}\n"
         "modelgroups:\n"
         "  fast: [big, tiny]\n";
}

std::string facet_text(std::string_view name, std::string_view settings, std::string_view extra = "") {
  return "---\nname: " + std::string(name) + "\n" + std::string(extra) + "ostrawind:\n" + std::string(settings) +
         "---\nBody of " + std::string(name) + ".\n";
}

const std::string kReview = facet_text("review",
                                       "  tools: [grep, file_read]\n  undeferred_tools: [grep]\n"
                                       "  facet_transitions:\n    plan: {allowed: true, condition: after the review}\n",
                                       "description: Review with key " + std::string(kExportedKey) + "\n");

struct Reply {
  int status = 0;
  std::string body;
};

class facet_catalog : public ::testing::Test, public SpawnTree {
 protected:
  facet_catalog() {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", user_configuration());
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
    spit(project() / ".ostrawind/facets/review.md", kReview);
  }
  ~facet_catalog() override {
    for (const auto& record : daemon::registry::list_and_cleanup(user_sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path user_sessions() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // `ostrawind new --no-attach` in the project, with the key exported; remembers where it serves.
  bool start() {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX OPENAI_API_KEY=" + std::string(kExportedKey) +
                  " timeout 90 " + OW_BINARY + " new --no-attach 2>" + quoted(dir_ / "stderr.txt"));
    std::smatch m;
    if (ran.status != 0 || !std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) {
      started_ = ran.out + slurp(dir_ / "stderr.txt");
      return false;
    }
    const core::SessionRecord record =
        daemon::registry::read_for_session(user_sessions(), *core::SessionId::parse(m[1].str())).value();
    port_ = record.port;
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    return true;
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data " + quoted(fs::path(body));
    const std::string out =
        run_shell(command + " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port_) + target + "'").out;
    const std::size_t split = out.rfind('\n');
    if (split == std::string::npos) return {};
    return {std::atoi(out.c_str() + split + 1), out.substr(0, split)};
  }
  json::object get_object(const std::string& target) const {
    const Reply reply = call("GET", target);
    boost::system::error_code ec;
    json::value value = json::parse(reply.body, ec);
    return !ec && value.is_object() ? value.as_object() : json::object{};
  }

  std::string started_;   // what `new` said when it failed
  std::uint16_t port_ = 0;
  std::string token_;
};

Names texts(const json::value& list) {
  Names out;
  for (const auto& item : list.as_array()) out.emplace_back(item.as_string());
  return out;
}

TEST_F(facet_catalog, TheCatalogListsTheFacetsSortedWithTheirSecretsScrubbed) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
  ASSERT_TRUE(start()) << started_;
  const Reply catalog = call("GET", "/daemon-state");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(written_schema_problems<core::DaemonCatalogV1>(dir_.path(), catalog.body), "");
  const json::object root = json::parse(catalog.body).as_object();

  Names names;
  for (const auto& facet : root.at("facets").as_array()) {
    const json::object& f = facet.as_object();
    names.emplace_back(f.at("name").as_string());
    for (const char* list : {"fallback_models", "tools", "undeferred_tools", "tools_deny", "skills_allow", "skills_deny"}) {
      const Names items = texts(f.at(list));
      EXPECT_TRUE(std::ranges::is_sorted(items)) << names.back() << " " << list;
    }
  }
  EXPECT_EQ(names, (Names{"execute", "orchestrate", "plan", "review"}));

  const json::object& review = root.at("facets").as_array().back().as_object();
  EXPECT_EQ(review.at("description").as_string(), "Review with key " + std::string(core::kRedactionMarker));
  EXPECT_EQ(review.at("transitions"), json::parse(R"({"plan":true})"));
  EXPECT_EQ(catalog.body.find("after the review"), std::string::npos) << "a condition is never published";
  EXPECT_EQ(catalog.body.find(kExportedKey), std::string::npos);
  const Names review_tools = texts(review.at("tools"));
  EXPECT_TRUE(std::ranges::find(review_tools, "file_read") != review_tools.end()) << catalog.body;

  Names models;
  for (const auto& model : root.at("models").as_array()) {
    models.emplace_back(model.at("name").as_string());
    EXPECT_EQ(model.at("label"), model.at("name"));
  }
  EXPECT_EQ(models, (Names{"big", "tiny"}));
}

TEST_F(facet_catalog, EffectiveToolsForTheActiveAndForNamedFacetsChangeNothing) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
  spit(project() / ".ostrawind/facets/grouped.md", facet_text("grouped", "  model: \"@mg:fast\"\n  tools: [grep]\n"));
  spit(project() / ".ostrawind/facets/lost.md", facet_text("lost", "  model: gone\n  tools: [grep]\n"));
  // The shipped execute facet pins a model group; review, the session's first facet, pins nothing.
  spit(project() / ".ostrawind" / "config.yaml", "active_session: {default_facet: review}\n");
  ASSERT_TRUE(start()) << started_;
  const json::object before = get_object("/state");
  ASSERT_EQ(before.at("active_facet"), "review");

  const auto plan_tools = [](const json::object& answer) {
    Names out;
    for (const auto& tool : answer.at("plan").at("full_schema").as_array()) out.emplace_back(tool.at("name").as_string());
    return out;
  };
  const auto has = [](const Names& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); };

  const Reply active = call("GET", "/tools/effective");
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(written_schema_problems<core::ToolsEffectiveResponse>(dir_.path(), active.body), "");
  const json::object active_answer = json::parse(active.body).as_object();
  EXPECT_EQ(active_answer.at("facet"), "review");
  EXPECT_EQ(active_answer.at("model"), "tiny");
  EXPECT_FALSE(active_answer.contains("model_selection")) << active.body;
  const Names review_tools = plan_tools(active_answer);
  EXPECT_TRUE(has(review_tools, "grep") && has(review_tools, "file_read")) << active.body;
  EXPECT_FALSE(has(review_tools, "shell_exec")) << active.body;
  EXPECT_EQ(call("GET", "/tools/effective?facet=review").body, active.body);

  struct Pinned {
    std::string facet;
    std::string model;
  };
  // The shipped group of the execute facet routes to the full-tier model; `fast` to its first member.
  for (const Pinned& row : {Pinned{"execute", "tiny"}, Pinned{"grouped", "big"}}) {
    const Reply reply = call("GET", "/tools/effective?facet=" + row.facet);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object answer = json::parse(reply.body).as_object();
    EXPECT_EQ(answer.at("facet"), row.facet.c_str());
    EXPECT_EQ(answer.at("model"), row.model.c_str()) << row.facet;
    EXPECT_EQ(answer.at("model_selection"), row.model.c_str()) << row.facet;
    EXPECT_EQ(has(plan_tools(answer), "shell_exec"), row.facet == "execute") << reply.body;
  }

  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Row> refusals = {
      {"/tools/effective?facet=", 422, R"({"code":"unknown_facet","message":"facet '' is not registered"})"},
      {"/tools/effective?facet=nope", 422, R"({"code":"unknown_facet","message":"facet 'nope' is not registered"})"},
      // The resolver checks the models map itself, so a missing key is its own error here.
      {"/tools/effective?facet=lost", 422,
       R"({"code":"unresolvable_facet_model","message":"facet 'lost' pins model 'gone', which cannot be resolved in )"
       R"(the current configuration: model 'gone' is not configured"})"},
      {"/tools/effective?facet=%zz", 400, ""},
  };
  for (const Row& row : refusals) {
    const Reply reply = call("GET", row.target);
    EXPECT_EQ(reply.status, row.status) << row.target << " " << reply.body;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.body, row.body) << row.target;
    } else {
      EXPECT_EQ(json::parse(reply.body).at("code"), "invalid_query") << reply.body;
    }
  }

  const json::object after = get_object("/state");
  EXPECT_EQ(after.at("active_facet"), before.at("active_facet"));
  EXPECT_EQ(after.at("active_model"), before.at("active_model"));
  EXPECT_FALSE(after.contains("turn_in_flight") && after.at("turn_in_flight").as_bool());
  const Reply prompted = call("POST", "/prompt", R"({"content":"hello"})");
  EXPECT_LT(prompted.status, 300) << "the turn slot is free: " << prompted.body;
}

TEST_F(facet_catalog, ALiteralConfiguredKeyLeavesThePublicHistoryScrubbed) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  ASSERT_TRUE(start()) << started_;
  const std::string prompt = "my key is " + std::string(kLiteralKey) + " and " + std::string(kExportedKey);
  const Reply prompted = call("POST", "/prompt", json::serialize(json::object{{"content", prompt}}));
  ASSERT_LT(prompted.status, 300) << prompted.body;
  Reply page;
  for (int i = 0; i < 600; ++i) {
    page = call("GET", "/history?checkpoint=fresh");
    if (page.body.find("my key is") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string marker(core::kRedactionMarker);
  EXPECT_NE(page.body.find("my key is " + marker + " and " + marker), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(kLiteralKey), std::string::npos) << page.body;
}

}  // namespace
}  // namespace ow::e2e
