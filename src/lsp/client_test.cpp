// The client against tests/peers/fake_lsp.py (a python3 server that misbehaves on request) and
// against clangd on a small C project.
#include "lsp/client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::lsp {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const fs::path kFakeServer = fs::path(OW_SOURCE_DIR) / "tests/peers/fake_lsp.py";

std::vector<json::value> log_lines(const fs::path& path) {
  std::vector<json::value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class MemorySink final : public ProtocolTraceSink {
 public:
  void record(std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(json::parse(line));
  }
  void flush() override {}
  std::vector<json::value> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<json::value> lines;
};

struct Fake {
  base::TempDir dir;
  fs::path log = dir.path() / "server.jsonl";
  fs::path stderr_log = dir.path() / "server.log";
  fs::path source = dir.path() / "main.c";
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

  ClientSpawnSpec spec(const std::string& mode) {
    std::ofstream(source) << "int main(void) { return 0; }\n";
    ClientSpawnSpec s;
    s.server_id = "fake";
    s.command = "python3";
    s.args = {kFakeServer.string(), mode, log.string()};
    s.root = dir.path();
    s.stderr_log = stderr_log;
    s.trace.emplace(config::LspProtocolTraceMode::messages, sink);
    return s;
  }
  RequestSpec definition(std::chrono::nanoseconds timeout = 20s) const {
    json::object params;
    params["textDocument"] = json::object{{"uri", file_uri(source)}};
    params["position"] = json::object{{"line", 0}, {"character", 4}};
    return RequestSpec{"definition", "textDocument/definition", params, timeout};
  }
  std::expected<CallResponse, LspError> ask(Client& client, std::chrono::nanoseconds timeout = 20s) {
    return client.call_with_document(definition(timeout), file_uri(source), "int main(void) { return 0; }\n",
                                     std::string("c"));
  }
};

TEST(LspClient, HandshakeRequestAndPoliteShutdown) {
  Fake fake;
  auto client = Client::spawn(fake.spec("ok"));
  ASSERT_TRUE(client) << client.error().display();
  auto answer = fake.ask(**client);
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(answer->response.result);
  EXPECT_EQ(answer->response.result->as_array().size(), 1u);
  EXPECT_TRUE(answer->nonempty_result_seen);
  EXPECT_TRUE(answer->diagnostics.empty());
  const pid_t pid = (*client)->pid();
  (*client)->shutdown();
  EXPECT_FALSE(alive(pid));

  const auto received = log_lines(fake.log);
  ASSERT_GE(received.size(), 6u);
  const auto& init = received[0].as_object();
  EXPECT_EQ(init.at("method"), "initialize");
  EXPECT_EQ(init.at("id"), 0);
  const auto& params = init.at("params").as_object();
  EXPECT_TRUE(params.at("processId").is_null());
  EXPECT_FALSE(params.contains("clientInfo"));
  EXPECT_FALSE(params.contains("initializationOptions"));
  EXPECT_EQ(json::serialize(params.at("capabilities")),
            R"({"textDocument":{"publishDiagnostics":{},"diagnostic":{}},"workspace":{"workspaceFolders":true,"configuration":true},"window":{"workDoneProgress":true}})");
  EXPECT_EQ(std::string(params.at("workspaceFolders").as_array()[0].as_object().at("name").as_string()),
            fake.dir.path().filename().string());
  EXPECT_EQ(received[1].as_object().at("method"), "initialized");
  EXPECT_EQ(received[2].as_object().at("method"), "textDocument/didOpen");
  EXPECT_EQ(received[2].at_pointer("/params/textDocument/languageId"), "c");
  EXPECT_EQ(received[3].as_object().at("id"), 1);
  EXPECT_EQ(received[4].as_object().at("method"), "textDocument/didClose");
  EXPECT_EQ(received[5].as_object().at("method"), "shutdown");

  // Every trace record of the messages mode has exactly the six keys (or fewer for requests).
  for (const auto& record : fake.sink->snapshot())
    for (const auto& kv : record.as_object())
      EXPECT_TRUE(kv.key() == "seq" || kv.key() == "dir" || kv.key() == "kind" || kv.key() == "method" ||
                  kv.key() == "id" || kv.key() == "outcome")
          << json::serialize(record);
}

// Documents beside the request's own: opened after it (the request's own and repeats once),
// each settled by a request of its own, closed before it.
TEST(LspClient, DocumentsBesideTheRequestsOwnAreOpenForItsCycle) {
  Fake fake;
  auto client = Client::spawn(fake.spec("ok"));
  ASSERT_TRUE(client) << client.error().display();
  const std::string own = file_uri(fake.source);
  const std::string header = file_uri(fake.dir.path() / "util.h");
  const std::vector<Client::BesideDocument> beside{{header, "int f(void);\n"}, {own, "ignored"}, {header, "again"}};
  auto answer = (*client)->call_with_documents(fake.definition(), own, "int main(void) { return 0; }\n", beside);
  ASSERT_TRUE(answer) << answer.error().display();
  (*client)->shutdown();

  std::vector<std::string> seen;
  for (const json::value& message : log_lines(fake.log)) {
    const json::object& m = message.as_object();
    if (!m.contains("method")) continue;
    const std::string method(m.at("method").as_string());
    if (method == "initialize" || method == "initialized" || method == "shutdown" || method == "exit") continue;
    boost::system::error_code ec;
    const json::value* uri = message.find_pointer("/params/textDocument/uri", ec);
    seen.push_back(method + " " + (uri && uri->is_string() ? std::string(uri->as_string()) : std::string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"textDocument/didOpen " + own, "textDocument/didOpen " + header,
                                            "textDocument/documentSymbol " + header,
                                            "textDocument/definition " + own, "textDocument/didClose " + header,
                                            "textDocument/didClose " + own}));
  for (const json::value& message : log_lines(fake.log)) {
    if (!message.as_object().contains("method") || message.at("method") != "textDocument/didOpen") continue;
    if (message.at_pointer("/params/textDocument/uri").as_string() != header) continue;
    EXPECT_EQ(message.at_pointer("/params/textDocument/text"), "int f(void);\n");
  }
}

struct Misbehaviour {
  const char* mode;
  std::string expected_prefix;   // of the error display; empty: success
  std::string expected_part;
};

TEST(LspClient, MisbehavingServers) {
  const std::vector<Misbehaviour> rows = {
      {"die-mid-request", "language server returned error -32098: language server exited",
       "(server stderr tail: fatal: the index is corrupted)"},
      {"content-modified-once", "", ""},
      {"content-modified-twice", "language server returned CONTENT_MODIFIED", ""},
      {"huge-length", "language server protocol error: message of 4294967295 bytes exceeds 67108864", ""},
  };
  for (const auto& row : rows) {
    Fake fake;
    auto client = Client::spawn(fake.spec(row.mode));
    ASSERT_TRUE(client) << row.mode << ": " << client.error().display();
    auto answer = fake.ask(**client);
    if (row.expected_prefix.empty()) {
      ASSERT_TRUE(answer) << row.mode << ": " << answer.error().display();
      EXPECT_TRUE(answer->retried_after_content_modified) << row.mode;
      // The retry ran in a second cycle opened with version 2.
      int opens = 0;
      for (const auto& m : log_lines(fake.log)) {
        if (m.is_object() && m.as_object().contains("method") && m.as_object().at("method") == "textDocument/didOpen") {
          EXPECT_EQ(m.at_pointer("/params/textDocument/version"), ++opens) << row.mode;
        }
      }
      EXPECT_EQ(opens, 2);
    } else {
      ASSERT_FALSE(answer) << row.mode;
      const std::string text = answer.error().display();
      EXPECT_TRUE(text.starts_with(row.expected_prefix)) << row.mode << ": " << text;
      EXPECT_NE(text.find(row.expected_part), std::string::npos) << row.mode << ": " << text;
    }
    const pid_t pid = (*client)->pid();
    (*client)->shutdown();
    EXPECT_FALSE(alive(pid)) << row.mode;
  }
}

TEST(LspClient, InitializeThatNeverAnswersFailsWithTheLogPath) {
  Fake fake;
  auto spec = fake.spec("no-init");
  spec.initialize_timeout = 1s;
  auto client = Client::spawn(std::move(spec));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "language server initialization failed: initialize did not answer within 1s "
                                      "(server stderr log: " + fake.stderr_log.string() + ")");
  // The shutdown ran: no process is left behind.
  for (const auto& m : log_lines(fake.log))
    EXPECT_NE(m.as_object().at("method"), "textDocument/didOpen");
}

// With the product's bounds: 30 s for initialize, 5 s for each shutdown step.
TEST(LspClient, DefaultBoundsEndServersThatNeverAnswerOrNeverLeave) {
  {
    Fake fake;
    const auto started = std::chrono::steady_clock::now();
    auto client = Client::spawn(fake.spec("no-init"));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "language server initialization failed: initialize did not answer within 30s "
                                        "(server stderr log: " + fake.stderr_log.string() + ")");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  }
  Fake fake;
  auto client = Client::spawn(fake.spec("ignore-shutdown"));
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = (*client)->pid();
  const auto started = std::chrono::steady_clock::now();
  (*client)->shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(alive(pid));
}

TEST(LspClient, ApplyEditFromTheServerIsRefused) {
  Fake fake;
  auto client = Client::spawn(fake.spec("apply-edit"));
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(fake.ask(**client));
  (*client)->shutdown();
  bool seen = false;
  for (const auto& m : log_lines(fake.log)) {
    if (!m.as_object().contains("applyEdit_answer")) continue;
    seen = true;
    EXPECT_EQ(json::serialize(m.at_pointer("/applyEdit_answer/result")),
              R"({"applied":false,"failureReason":"workspace edits are applied by Ostrawind"})");
  }
  EXPECT_TRUE(seen);
}

TEST(LspClient, UnsupportedMethodUsesNoIdentifier) {
  Fake fake;
  auto client = Client::spawn(fake.spec("ok"));
  ASSERT_TRUE(client) << client.error().display();
  const std::uint32_t before = (*client)->next_request_id();
  auto refused = (*client)->call_with_content_modified_retry({"custom", "textDocument/frobnicate", nullptr, 5s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with(
      "language server protocol error: unsupported LSP method \"textDocument/frobnicate\": "))
      << refused.error().display();
  EXPECT_EQ((*client)->next_request_id(), before);
  ASSERT_TRUE(fake.ask(**client));
  (*client)->shutdown();
  const auto received = log_lines(fake.log);
  bool found = false;
  for (const auto& m : received)
    if (m.as_object().contains("method") && m.as_object().at("method") == "textDocument/definition") {
      EXPECT_EQ(m.as_object().at("id"), before);
      found = true;
    }
  EXPECT_TRUE(found);
}

TEST(LspClient, ServerIgnoringShutdownIsKilledWithItsGroup) {
  Fake fake;
  auto spec = fake.spec("ignore-shutdown");
  spec.shutdown_timeout = 1s;   // the product waits 5 s per step
  auto client = Client::spawn(std::move(spec));
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = (*client)->pid();
  pid_t child = 0;
  for (const auto& m : log_lines(fake.log))
    if (m.as_object().contains("child_pid")) child = static_cast<pid_t>(m.as_object().at("child_pid").as_int64());
  ASSERT_GT(child, 0);
  (*client)->shutdown();
  EXPECT_FALSE(alive(pid));
  // The group kill reaches the child; it is reaped by init, so wait for it to vanish.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    std::ifstream in(stat);
    std::string content;
    std::getline(in, content);
    gone = !in || content.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  const auto trace = fake.sink->snapshot();
  bool timed_out = false;
  for (const auto& r : trace)
    if (r.as_object().at("method") == "shutdown" && r.as_object().contains("outcome"))
      timed_out = r.as_object().at("outcome") == "timeout";
  EXPECT_TRUE(timed_out);
}

TEST(LspClient, RelativeRootFailsAfterTheStart) {
  Fake fake;
  auto spec = fake.spec("ok");
  spec.root = ".";
  spec.stderr_log.reset();
  auto client = Client::spawn(std::move(spec));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            "language server process could not be spawned: language server cwd is not an absolute file path: .");
}

TEST(LspClient, StderrLogIsMadePrivateAndItsTailBounded) {
  base::TempDir dir;
  const fs::path log = dir.path() / "x.log";
  std::ofstream(log) << std::string(10000, 'a') << "\n  \n";
  ::chmod(log.c_str(), 0644);
  const int fd = open_stderr_log(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto tail = stderr_tail(log);
  ASSERT_TRUE(tail);
  EXPECT_LE(tail->size(), 4096u);
  std::ofstream(dir.path() / "blank.log") << "   \n\t\n";
  EXPECT_FALSE(stderr_tail(dir.path() / "blank.log"));
}

TEST(LspClient, WorkspaceFolderNames) {
  EXPECT_EQ(workspace_folder_name("/"), "/");
  EXPECT_EQ(workspace_folder_name("/w/proj"), "proj");
  EXPECT_EQ(workspace_folder_name(fs::path("/w/\xff" "x")), "\xef\xbf\xbd" "x");
}

TEST(LspClient, ClangdFindsTheDefinitionInAHeader) {
  const bool present = ::access("/usr/bin/clangd", X_OK) == 0;
  OW_SKIP_WITHOUT_PEER(present, "clangd");
  base::TempDir dir;
  std::ofstream(dir.path() / "util.h") << "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n";
  const std::string main_text = "#include \"util.h\"\nint main(void) { return add(1, 2); }\n";
  std::ofstream(dir.path() / "main.c") << main_text;
  std::ofstream(dir.path() / "compile_commands.json")
      << "[{\"directory\":\"" << dir.path().string() << "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]";
  ClientSpawnSpec spec;
  spec.server_id = "clangd";
  spec.command = "clangd";
  spec.root = dir.path();
  spec.language_id = "c";
  spec.stderr_log = dir.path() / "clangd.log";
  auto client = Client::spawn(std::move(spec));
  ASSERT_TRUE(client) << client.error().display();
  json::object params;
  const std::string uri = file_uri(dir.path() / "main.c");
  params["textDocument"] = json::object{{"uri", uri}};
  params["position"] = json::object{{"line", 1}, {"character", 24}};
  auto answer = (*client)->call_with_document({"definition", "textDocument/definition", params, 60s}, uri, main_text,
                                              std::nullopt);
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(answer->response.result);
  const auto& first = answer->response.result->as_array().at(0);
  EXPECT_EQ(uri_to_path(first.as_object().at("uri").as_string()), fs::canonical(dir.path() / "util.h"));
  const pid_t pid = (*client)->pid();
  (*client)->shutdown();
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace ow::lsp
