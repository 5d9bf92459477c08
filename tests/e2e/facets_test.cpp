// Facet files through the real program: `ostrawind exec` sends a facet's tools and body to a
// Chat Completions fake on 127.0.0.1 (request bodies read with python3), a daemon started for
// a project facet reports it, a daemon refuses to start on each kind of bad facet definition
// (its startup.json text), and the terminal interface offers project facets in tmux.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

std::string facet_file(std::string_view name, std::string_view settings, std::string_view body) {
  return "---\nname: " + std::string(name) + "\nostrawind:\n" + std::string(settings) + "---\n" + std::string(body);
}

const std::string kReview =
    facet_file("review", "  tools: [file_read, grep]\n  undeferred_tools: [grep]\n", "You review code.\n");

// The tools and the system text of one recorded Chat Completions request, read by python3.
struct SentRequest {
  Names tools;
  std::string system;
};

class facets : public ::testing::Test, public SpawnTree {
 protected:
  facets() {
    // The provider is the user's; the project's configuration holds only what a row adds.
    spit(user_config() / "config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"" + server_.url("/v1") + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n");
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
  }
  ~facets() override {
    for (const auto& record : daemon::registry::list_and_cleanup(user_sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  fs::path user_config() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path user_sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path project_facets() const { return project() / ".ostrawind" / "facets"; }

  // `ostrawind <args>` in the project, bounded; standard error in `err`.
  CommandResult run(const std::string& args, std::string* err = nullptr) const {
    const fs::path err_file = dir_ / "stderr.txt";
    CommandResult result = run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 90 " + OW_BINARY + " " +
                                     args + " 2>" + quoted(err_file));
    if (err) *err = slurp(err_file);
    return result;
  }

  // The first request of an exec run.
  std::optional<SentRequest> exec_request(const std::string& args, std::string* err) {
    const std::size_t before = server_.requests().size();
    const CommandResult ran = run("exec " + args + " hi", err);
    if (ran.status != 0) return std::nullopt;
    const auto requests = server_.requests();
    if (requests.size() <= before) return std::nullopt;
    const fs::path body = dir_ / "request.json";
    spit(body, requests[before].body);
    const std::string script =
        "import json,sys\n"
        "b=json.load(open(sys.argv[1]))\n"
        "def text(c): return c if isinstance(c,str) else ''.join(p.get('text','') for p in c)\n"
        "print(json.dumps({'tools':[t['function']['name'] for t in b.get('tools',[])],"
        "'system':''.join(text(m['content']) for m in b['messages'] if m['role'] in ('system','developer'))}))\n";
    spit(dir_ / "read_request.py", script);
    const CommandResult read = run_shell("python3 " + quoted(dir_ / "read_request.py") + " " + quoted(body));
    if (read.status != 0) return std::nullopt;
    const boost::json::value parsed = boost::json::parse(read.out);
    SentRequest out;
    for (const auto& name : parsed.at("tools").as_array()) out.tools.emplace_back(name.as_string());
    out.system = std::string(parsed.at("system").as_string());
    return out;
  }

  httpc::testing::FakeServer server_{[capture = providers::testing::read_capture("chat_text.sse")](
                                         const httpc::testing::Recorded&) {
    return providers::testing::sse_answer(capture, providers::testing::Delivery::whole);
  }};
};

TEST_F(facets, ExecSendsAProjectFacetsToolsAndBody) {
  OW_SKIP_WITHOUT_PEER(std::system("python3 -c pass") == 0, "python3");
  spit(project_facets() / "review.md", kReview);
  std::string err;
  const auto sent = exec_request("--facet review", &err);
  ASSERT_TRUE(sent) << err;
  Names tools = sent->tools;
  std::sort(tools.begin(), tools.end());
  // The facet's two tools, exec's capture and progress tools, the scratch tools a session
  // with a scratch space gets, and `skill` (the built-in skills are model-invocable); no MCP
  // server or deferred loading is configured, so no tool search or resource tools.
  EXPECT_EQ(tools, (Names{"exec_structured_output", "file_read", "grep", "progress_update",
                          "scratch_file_edit_search_replace", "scratch_file_read", "scratch_file_write", "skill"}))
      << sent->system;
  EXPECT_NE(sent->system.find("You review code."), std::string::npos) << sent->system;
  EXPECT_EQ(sent->system.find("You are in execute facet."), std::string::npos) << sent->system;
}

TEST_F(facets, ALaterPlaceWinsInExecsRequest) {
  OW_SKIP_WITHOUT_PEER(std::system("python3 -c pass") == 0, "python3");
  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string args;
    std::string wanted;
    Names unwanted;
  };
  const std::vector<Row> rows = {
      {"the shipped plan", [] {}, "--facet plan", "You are in plan facet.", {}},
      {"a global facet",
       [&] { spit(user_config() / "facets/plan.md", facet_file("plan", "  tools: [grep]\n", "GLOBAL-PLAN-3\n")); },
       "--facet plan", "GLOBAL-PLAN-3", {"You are in plan facet."}},
      {"a project facet over the global and shipped ones",
       [&] {
         spit(user_config() / "facets/plan.md", facet_file("plan", "  tools: [grep]\n", "GLOBAL-PLAN-3\n"));
         spit(project_facets() / "plan.md", facet_file("plan", "  tools: [grep]\n", "PROJECT-PLAN-7\n"));
       },
       "--facet plan", "PROJECT-PLAN-7", {"GLOBAL-PLAN-3", "You are in plan facet."}},
      {"a configured source over the project's",
       [&] {
         spit(project_facets() / "plan.md", facet_file("plan", "  tools: [grep]\n", "PROJECT-PLAN-7\n"));
         spit(project() / "docs/plan.md", facet_file("plan", "  tools: [grep]\n", "CONFIGURED-PLAN-5\n"));
         spit(project() / ".ostrawind/config.yaml", "facets:\n  plan: {source: docs/plan.md}\n");
       },
       "--facet plan", "CONFIGURED-PLAN-5", {"PROJECT-PLAN-7", "You are in plan facet."}},
      {"the later of two --facets-dir",
       [&] {
         spit(dir_ / "first/review.md", facet_file("review", "  tools: [grep]\n", "FIRST-REVIEW\n"));
         spit(dir_ / "second/review.md", facet_file("review", "  tools: [grep]\n", "SECOND-REVIEW\n"));
       },
       "--facets-dir " + quoted(dir_ / "first") + " --facets-dir " + quoted(dir_ / "second") + " --facet review",
       "SECOND-REVIEW", {"FIRST-REVIEW"}},
  };
  for (const Row& row : rows) {
    fs::remove_all(user_config() / "facets");
    fs::remove_all(project_facets());
    spit(project() / ".ostrawind/config.yaml", "{}\n");
    row.arrange();
    std::string err;
    const auto sent = exec_request(row.args, &err);
    ASSERT_TRUE(sent) << row.what << ": " << err;
    EXPECT_NE(sent->system.find(row.wanted), std::string::npos) << row.what << ": " << sent->system;
    for (const std::string& text : row.unwanted)
      EXPECT_EQ(sent->system.find(text), std::string::npos) << row.what << " also holds " << text;
  }
}

TEST_F(facets, ADaemonStartedInAProjectFacetReportsIt) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  spit(project_facets() / "review.md", kReview);
  spit(project() / ".ostrawind/config.yaml", kSpawnConfig);
  startup_facet_ = "review";
  const Daemon d = spawn_daemon();
  std::string state;
  for (int i = 0; i < 300; ++i) {
    state = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + d.token + "' http://127.0.0.1:" +
                      std::to_string(d.port) + "/state")
                .out;
    if (state.find("active_facet") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(d.pid, SIGTERM);
  reap(d.pid);
  ASSERT_NE(state.find("active_facet"), std::string::npos) << state << daemon_log(d.pid);
  EXPECT_EQ(boost::json::parse(state).at("active_facet").as_string(), "review") << state;
}

TEST_F(facets, ADaemonRefusesToStartOnABadDefinition) {
  const fs::path dir = project_facets();
  const std::string prefix = "facet registry load failed: ";
  const std::string source_prefix = prefix + "facet source 'shared capability discovery' failed: ";
  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a file naming another facet",
       [&] { spit(dir / "review.md", facet_file("code-review", "  tools: [grep]\n", "b\n")); },
       prefix + "facet file " + (dir / "review.md").string() +
           " has 'name: code-review' but filename stem is 'review'; they must match"},
      {"a configured key naming another definition",
       [&] {
         spit(project() / "docs/x.md", facet_file("other", "  tools: [grep]\n", "b\n"));
         spit(project() / ".ostrawind/config.yaml", "facets:\n  x: {source: docs/x.md}\n");
       },
       prefix + "facet config key 'x' points to definition named 'other'; they must match"},
      {"an absolute source",
       [&] { spit(project() / ".ostrawind/config.yaml", "facets:\n  x: {source: /etc/x.md}\n"); },
       source_prefix + "absolute prompt source paths are not supported: /etc/x.md"},
      {"a source above the project",
       [&] {
         spit(project().parent_path() / "outside.md", facet_file("x", "  tools: [grep]\n", "b\n"));
         spit(project() / ".ostrawind/config.yaml", "facets:\n  x: {source: ../outside.md}\n");
       },
       source_prefix + "prompt source '../outside.md' is not readable inside the project: path traversal outside "
                       "project root"},
      {"a source through a linked directory",
       [&] {
         spit(dir_ / "elsewhere/x.md", facet_file("x", "  tools: [grep]\n", "b\n"));
         fs::create_directory_symlink(dir_ / "elsewhere", project() / "linked");
         spit(project() / ".ostrawind/config.yaml", "facets:\n  x: {source: linked/x.md}\n");
       },
       source_prefix + "prompt source 'linked/x.md' is not readable inside the project: path traversal outside "
                       "project root"},
      {"a shipped source that does not exist",
       [&] { spit(project() / ".ostrawind/config.yaml", "facets:\n  x: {source: \"ostrawind://facets/none.md\"}\n"); },
       source_prefix + "unknown shipped prompt source 'ostrawind://facets/none.md'"},
      {"a server shorthand denied",
       [&] { spit(dir / "x.md", facet_file("x", "  tools: [grep]\n  tools_deny: [mcp__github]\n", "b\n")); },
       prefix + "facet file " + (dir / "x.md").string() +
           " front matter parse error: ostrawind.tools_deny must not contain server or plugin shorthands (got "
           "'mcp__github'); use full synthetic tool names"},
      {"a tool denied and undeferred",
       [&] {
         spit(dir / "x.md",
              facet_file("x", "  tools: [grep]\n  tools_deny: [grep]\n  undeferred_tools: [grep]\n", "b\n"));
       },
       prefix + "facet 'x' has 'grep' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly "
                "schema-exposed"},
  };
  // A failed start leaves no session behind: the reason reaches the user on standard error.
  const auto startup_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(user_sessions().parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "startup.json") ++n;
    return n;
  };
  for (const Row& row : rows) {
    fs::remove_all(dir);
    fs::remove(project() / "linked");
    spit(project() / ".ostrawind/config.yaml", "{}\n");
    row.arrange();
    std::string err;
    const CommandResult ran = run("new --no-attach", &err);
    EXPECT_NE(ran.status, 0) << row.what;
    EXPECT_NE(err.find(row.message), std::string::npos) << row.what << "\n" << err;
    EXPECT_EQ(startup_files(), 0u) << row.what;
  }
}

TEST_F(facets, TheInterfaceOffersAProjectFacet) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  spit(project_facets() / "review.md", kReview);
  TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("/facet ");
  ASSERT_TRUE(tmux.wait_for(literal("review"), 15s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(literal("orchestrate"), 5s)) << tmux.screen();
}

}  // namespace
}  // namespace ow::e2e
