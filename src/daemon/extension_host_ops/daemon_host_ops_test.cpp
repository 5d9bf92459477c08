#include "daemon/extension_host_ops/daemon_host_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sstream>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "base/test_temp_dir.hpp"
#include "extensions/plugin_extism.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace ow::daemon::extension_host_ops {
namespace {

namespace fs = std::filesystem;
using C = core::Capability;

using ow::extensions::testing::guest_wasm;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plugin whose exports forward their input to one host function each, over a real daemon
// host-operations object on a temporary project.
class DaemonHostOpsThroughGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::weakly_canonical(temp.path()) / "project";
    fs::create_directories(root);
    DaemonHostOpsParts parts;
    parts.project_root = root;
    parts.sessions_dir = temp.path() / "sessions";
    parts.session_id = "s1";
    parts.global_config_dir = temp.path() / "config";
    parts.session_env = [] {
      core::SessionShellEnv env;
      env.env_vars = {{"ZED", "z"}, {"ALPHA", "a"}};
      return std::optional<core::SessionShellEnv>(env);
    };
    parts.session_lists = [] {
      SessionListsCopy lists;
      lists.todos.resize(2);
      lists.todos[0].title = "first";
      lists.todos[1].title = "second";
      lists.flags.push_back(core::FlagEntry{"src/a.cpp", core::FlagMode{}});
      return std::optional<SessionListsCopy>(lists);
    };
    parts.active_facet = [] { return std::optional<std::string>("execute"); };
    parts.active_plan_path = [] { return std::optional<fs::path>(); };
    ops = std::make_shared<DaemonHostOps>(std::move(parts));
    instance = make({C::read_files, C::write_files, C::network, C::shell, C::session_state});
    context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    context.cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
    context.runtime = &runtime;
  }

  std::unique_ptr<extensions::PluginInstance> make(std::set<C> approved) {
    extensions::PluginModuleSpec spec;
    spec.plugin_name = "forwarder";
    spec.approved = std::move(approved);
    spec.host_ops = ops;
    auto made = extensions::testing::guest_instance("host_guest", std::move(spec));
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  std::string call(const std::string& function, const std::string& request) {
    auto out = instance->call(function, request, context);
    return out ? *out : "hard error: " + out.error();
  }
  std::string read(const std::string& path) { return call("file_read", R"({"path":")" + path + R"("})"); }
  std::string create(const std::string& path, const std::string& content) {
    return call("file_write", R"({"path":")" + path + R"(","content":")" + content + R"(","create_new":true})");
  }
  std::string overwrite(const std::string& path) {
    return call("file_write", R"({"path":")" + path + R"(","content":"x"})");
  }

  base::TempDir temp;
  fs::path root;
  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<DaemonHostOps> ops;
  std::unique_ptr<extensions::PluginInstance> instance;
  extensions::PluginCallContext context;
};

constexpr std::string_view kDenied = R"({"ok":false,"error":"permission denied"})";

TEST_F(DaemonHostOpsThroughGuest, ReadsAreConfinedToTheProject) {
  write(root / "b.txt", "bee\n");
  write(root / "a/keep", "");
  write(temp.path() / "outside.txt", "secret\n");
  fs::create_symlink(root / "b.txt", root / "link.txt");

  const std::string through_dotdot = read("a/../b.txt");
  EXPECT_TRUE(through_dotdot.starts_with(R"({"ok":true,"data":)")) << through_dotdot;
  EXPECT_NE(through_dotdot.find("bee"), std::string::npos) << through_dotdot;

  EXPECT_EQ(read("../outside.txt"), kDenied);
  EXPECT_EQ(read("link.txt"), kDenied);
  EXPECT_EQ(read((temp.path() / "outside.txt").string()), R"({"ok":false,"error":"invalid input"})");
  EXPECT_TRUE(read("missing.txt").starts_with(R"({"ok":false,"error":"file not found)")) << read("missing.txt");
}

TEST_F(DaemonHostOpsThroughGuest, FilesOverTheReadCapAreRefused) {
  write(root / "exact.txt", std::string(kFileReadCap, 'a'));
  write(root / "over.txt", std::string(kFileReadCap + 1, 'a'));
  ASSERT_EQ(fs::file_size(root / "over.txt"), kFileReadCap + 1) << "the fixture was not written whole";
  EXPECT_EQ(read("over.txt"), R"({"ok":false,"error":"invalid input"})");
  EXPECT_TRUE(read("exact.txt").starts_with(R"({"ok":true,)"));
}

TEST_F(DaemonHostOpsThroughGuest, CreateNewMakesParentsOnceAndRefusesNonEmptyParents) {
  EXPECT_EQ(create("new/dir/f.txt", "abc"), R"({"ok":true,"data":"created 3 bytes at new/dir/f.txt"})");
  EXPECT_EQ(slurp(root / "new/dir/f.txt"), "abc");
  EXPECT_EQ(create("new/dir/f.txt", "zzz"),
            R"x({"ok":false,"error":"destination already exists: new/dir/f.txt (nothing was changed)"})x");
  EXPECT_EQ(slurp(root / "new/dir/f.txt"), "abc");

  write(root / "scaffold/.hidden", "");
  EXPECT_EQ(call("file_write", R"({"path":"scaffold/x","content":"","create_new":true,"require_empty_parent":true})"),
            R"({"ok":false,"error":"operation not available in this context: refusing to scaffold into non-empty directory scaffold"})");
  fs::create_directories(root / "empty");
  EXPECT_EQ(call("file_write", R"({"path":"empty/x","content":"","create_new":true,"require_empty_parent":true})"),
            R"({"ok":true,"data":"created 0 bytes at empty/x"})");
  EXPECT_EQ(create("../escape.txt", "x"), kDenied);
}

TEST_F(DaemonHostOpsThroughGuest, WritesNeverReachTheAgentsOwnConfiguration) {
  fs::create_directories(root / ".git/hooks");
  fs::create_directories(root / "sub");
  fs::create_directories(temp.path() / "config");
  fs::create_directories(root / "docs");
  fs::create_symlink(root / ".git", root / "docs/gitdir");
  const std::vector<std::string> targets = {
      ".ostrawind/hooks.json", "sub/.ostrawind/config.yaml", ".git/hooks/pre-commit", ".agentblock",
      "sub/.agentblock",       ".OSTRAWIND/config.yaml",     ".git/config",           "docs/gitdir/config",
  };
  for (const std::string& target : targets) {
    EXPECT_EQ(overwrite(target), kDenied) << target;
    EXPECT_EQ(create(target, "x"), kDenied) << target;
  }
  for (const std::string& target : targets) EXPECT_FALSE(fs::exists(root / target)) << target;
  EXPECT_FALSE(fs::exists(root / ".ostrawind"));

  // An ordinary project file is written by the file-write tool.
  const std::string written = overwrite("src/main.txt");
  EXPECT_TRUE(written.starts_with(R"({"ok":true,)")) << written;
  EXPECT_EQ(slurp(root / "src/main.txt"), "x");
}

TEST_F(DaemonHostOpsThroughGuest, SessionStateByDomain) {
  struct Row {
    std::string domain;
    bool todos, flags, env, facet;
  };
  for (const Row& row : std::vector<Row>{{"todos", true, false, false, false},
                                         {"flags", false, true, false, false},
                                         {"env", false, false, true, false},
                                         {"facet", false, false, false, true},
                                         {"active_facet", false, false, false, true},
                                         {"all", true, true, true, true}}) {
    auto answer = boost::json::parse(call("session_state", R"({"domain":")" + row.domain + R"("})"));
    ASSERT_TRUE(answer.as_object().at("ok").as_bool()) << row.domain << " " << answer;
    const auto& data = answer.as_object().at("data").as_object();
    EXPECT_EQ(data.at("session_title"), "ostrawind") << row.domain;
    EXPECT_EQ(data.at("title_applied"), true) << row.domain;
    EXPECT_EQ(data.at("todos").as_array().size(), row.todos ? 2u : 0u) << row.domain;
    EXPECT_EQ(data.at("flags").as_array().size(), row.flags ? 1u : 0u) << row.domain;
    EXPECT_EQ(data.at("env").as_object().size(), row.env ? 2u : 0u) << row.domain;
    EXPECT_EQ(data.at("active_facet"), row.facet ? "execute" : "") << row.domain;
    EXPECT_FALSE(data.contains("active_plan")) << row.domain;
    if (row.env) {
      EXPECT_EQ(boost::json::serialize(data.at("env")), R"({"ALPHA":"a","ZED":"z"})");
    }
  }
  EXPECT_EQ(call("session_state", R"({"domain":"Todos"})"), R"({"ok":false,"error":"invalid input"})");

  // The capability list reaches the snapshot: without session_state only plugin_config answers.
  auto without = ops->build_session_state_snapshot("todos", "p", {C::read_files});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(), "permission denied");
  auto config = ops->build_session_state_snapshot("plugin_config", "p", {});
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, empty_session_state_snapshot());
}


TEST(PluginShellTimeout, BudgetCappedByTheRequestedSeconds) {
  using namespace std::chrono;
  struct Row {
    std::optional<std::uint32_t> requested;
    nanoseconds budget, expected;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, seconds(900), seconds(600)},
                                         {0u, seconds(900), seconds(600)},
                                         {5u, milliseconds(2500), milliseconds(2500)},
                                         {5u, milliseconds(5700), seconds(5)},
                                         {std::nullopt, seconds(30), seconds(30)}}) {
    EXPECT_EQ(shell_timeout(row.requested, row.budget), row.expected)
        << row.requested.value_or(0) << " " << row.budget.count();
  }
}

TEST_F(DaemonHostOpsThroughGuest, ShellCommandsRunInTheProjectAndKeepNothing) {
  const std::string hi = call("shell_exec", R"({"command":"echo hi; pwd"})");
  EXPECT_EQ(hi, R"({"ok":true,"data":"exit_code=0\nstdout:\nhi\n)" + root.string() + R"(\n\nstderr:\n"})");

  const std::string three = call("shell_exec", R"({"command":"echo out; echo err >&2; exit 3"})");
  EXPECT_EQ(three, R"({"ok":false,"error":"internal error: shell command exited with code 3 (signal None); stdout: out\n; stderr: err\n"})");

  const std::string killed = call("shell_exec", R"({"command":"kill -9 $$"})");
  EXPECT_NE(killed.find("(signal Some(9))"), std::string::npos) << killed;

  // The session environment is copied in and never captured back.
  EXPECT_TRUE(call("shell_exec", R"({"command":"export X=1"})").starts_with(R"({"ok":true,)"));
  EXPECT_EQ(call("shell_exec", R"({"command":"echo ${X:-unset} $ALPHA"})"),
            R"({"ok":true,"data":"exit_code=0\nstdout:\nunset a\n\nstderr:\n"})");

  // Only the last 4096 bytes of a stream come back.
  const std::string long_out = call("shell_exec", R"({"command":"head -c 10000 /dev/zero | tr '\\0' a"})");
  auto parsed = boost::json::parse(long_out);
  EXPECT_EQ(std::string(parsed.as_object().at("data").as_string()),
            "exit_code=0\nstdout:\n" + std::string(kShellTailBytes, 'a') + "\nstderr:\n");
}

TEST_F(DaemonHostOpsThroughGuest, ACancelledShellCommandIsStopped) {
  // Cancelled once bash has started.
  std::thread canceller([cancellation = context.cancellation, started = root / "started"] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancellation->cancel();
  });
  const std::string answer = call("shell_exec", R"({"command":"touch started; sleep 120"})");
  canceller.join();
  EXPECT_EQ(answer, R"({"ok":false,"error":"invalid input"})");
}

TEST_F(DaemonHostOpsThroughGuest, AZeroBudgetStartsNoShell) {
  rt::Runtime runner{rt::RuntimeOptions{}};
  auto result = runner.block_on(ops->execute_shell("p", "touch started", std::nullopt, std::chrono::nanoseconds(0)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "operation timed out");
  EXPECT_FALSE(fs::exists(root / "started"));
}


std::string data_text(const std::string& envelope, std::string_view member) {
  auto parsed = boost::json::parse(envelope);
  return boost::json::serialize(parsed.as_object().at("data").as_object().at(member));
}

TEST_F(DaemonHostOpsThroughGuest, NetworkRequestsReturnStatusHeadersAndBodyUnfollowed) {
  httpc::testing::FakeServer server([](const httpc::testing::Recorded& request) {
    httpc::testing::Script script;
    if (request.target == "/moved") {
      script.steps.push_back({"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"});
    } else if (request.target == "/big") {
      const std::size_t size = 5 * 1024 * 1024;
      script.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')});
    } else {
      script.steps.push_back({"HTTP/1.1 503 Service Unavailable\r\nX-Thing: first\r\nX-THING: last\r\nContent-Length: " +
                              std::to_string(request.header("x-asked").size()) + "\r\n\r\n" + request.header("x-asked")});
    }
    return script;
  });
  const std::string get = call("network_request", R"({"method":"GET","url":")" + server.url("/hello") +
                                                      R"(","headers":{"X-Asked":"yes"}})");
  ASSERT_TRUE(get.starts_with(R"({"ok":true,)")) << get;
  EXPECT_EQ(data_text(get, "status"), "503");
  EXPECT_EQ(data_text(get, "body"), R"("yes")");
  auto headers = boost::json::parse(data_text(get, "headers")).as_object();
  EXPECT_EQ(headers.at("x-thing"), "last");
  EXPECT_FALSE(headers.contains("X-Thing"));

  const std::string moved =
      call("network_request", R"({"method":"GET","url":")" + server.url("/moved") + R"(","headers":{}})");
  EXPECT_EQ(data_text(moved, "status"), "302") << moved;
  EXPECT_EQ(server.requests().size(), 2u);

  base::log::Capture capture;
  const std::string big = call("network_request", R"({"method":"GET","url":")" + server.url("/big") + R"(","headers":{}})");
  auto body = boost::json::parse(big).as_object().at("data").as_object().at("body").as_string();
  EXPECT_EQ(body.size(), kNetworkBodyCap);
  const auto warnings =
      capture.lines_with_message("extension network response body truncated to MAX_NETWORK_RESPONSE_BODY_BYTES");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("body_len_capped":4194304)"), std::string::npos) << warnings[0];
}

TEST_F(DaemonHostOpsThroughGuest, ASilentServerTimesOutAtThirtySecondsOrOnCancellation) {
  httpc::testing::FakeServer server([](const httpc::testing::Recorded&) {
    httpc::testing::Script script;
    script.close = false;
    script.hold_open = true;
    return script;
  });
  const std::string request = R"({"method":"GET","url":")" + server.url("/silent") + R"(","headers":{}})";

  // Cancelled while waiting for the head.
  std::thread canceller([&server, cancellation = context.cancellation] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancellation->cancel();
  });
  EXPECT_EQ(call("network_request", request),
            R"({"ok":false,"error":"operation not available in this context: plugin invocation cancelled"})");
  canceller.join();

  // The request's own bound: at most 30 s whatever the plugin asked.
  rt::Runtime runner{rt::RuntimeOptions{}};
  auto result = runner.block_on(ops->execute_network_request("GET", server.url("/silent"), {}, std::nullopt,
                                                             std::chrono::seconds(120)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "network request timed out");

  auto zero = runner.block_on(ops->execute_network_request("GET", server.url("/silent"), {}, std::nullopt,
                                                           std::chrono::nanoseconds(0)));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "network request timed out");
}

}  // namespace
}  // namespace ow::daemon::extension_host_ops
