// POST /prompt against the real daemon, with curl over a real socket and the offline scripted
// provider: an accepted prompt's body against its JSON Schema (python3-jsonschema), and one
// table of refusals, each of which leaves the session log as it was and the turn slot free.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/sync/client_operation.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

const std::string kConfig = scripted_config({}, {}, "{ignore: {text: \"scripted answer\"}}");

struct Reply {
  int status = 0;
  std::string body;
};

class prompt_route : public ::testing::Test, public SpawnTree {
 protected:
  explicit prompt_route(std::string_view config = kConfig) {
    spit(project() / ".ostrawind" / "config.yaml", config);
    daemon_ = spawn_daemon();
  }
  ~prompt_route() override {
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
  }

  // POST /prompt with `body` as it is; no content type when `content_type` is empty.
  Reply post(const std::string& body, const std::string& content_type = "application/json", bool token = true) {
    const fs::path file = dir_.path() / "body";
    spit(file, body);
    std::string command = "curl -s --http1.1 -X POST --data-binary @" + quoted(file) + " ";
    command += content_type.empty() ? "-H 'Content-Type:' " : "-H 'Content-Type: " + content_type + "' ";
    if (token) command += "-H 'Authorization: Bearer " + daemon_.token + "' ";
    command += "-w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) + "/prompt";
    const std::string out = run_shell(command).out;
    Reply reply;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::stoi(out.substr(nl + 1));
    reply.body = out.substr(0, nl);
    return reply;
  }
  static std::string prompt_body(const std::string& content, const std::vector<core::PromptImagePart>& images = {}) {
    core::PromptRequest request;
    request.content = content;
    request.images = images;
    return rl::to_json(request);
  }
  std::string log_text() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    return fs::exists(log, ec) ? slurp(log) : std::string();
  }
  // Until the log holds the outcome of the `n`th turn: the turn ended. (The daemon loads no
  // facets yet, so its turns end at the request with invalid_active_facet instead of
  // reaching the scripted provider.)
  bool turns_end(std::size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (count_in_log(R"("type":"turn_outcome_v1")") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The turn slot is given back a moment after the answer is written.
  Reply post_when_free(const std::string& body) {
    Reply reply;
    for (int i = 0; i < 200; ++i) {
      reply = post(body);
      if (reply.status != 409) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reply;
  }

  // GET `path` with the token; the body, or empty on a status other than 200.
  std::string get(const std::string& path) {
    const std::string out = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon_.token +
                                      "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) + path)
                                .out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos || out.substr(nl + 1) != "200") return "";
    return out.substr(0, nl);
  }
  // Records of the log that hold `needle` (a record may hold a text twice: as written and in
  // its public form).
  std::size_t count_in_log(std::string_view needle) const {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      if (std::string_view(log).substr(start, end - start).find(needle) != std::string_view::npos) ++count;
      start = end + 1;
    }
    return count;
  }

  template <class T>
  std::string schema_problems(const std::string& body) {
    const std::string name(rl::ops_of<T>().schema_name());
    spit(dir_.path() / (name + ".schema.json"),
         rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write)));
    spit(dir_.path() / (name + ".json"), body);
    spit(dir_.path() / "check.py",
         "import json,sys,jsonschema\n"
         "s=json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator.check_schema(s)\n"
         "v=jsonschema.Draft202012Validator(s)\n"
         "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
    return run_shell("/usr/bin/python3 " + quoted(dir_.path() / "check.py") + " " +
                     quoted(dir_.path() / (name + ".schema.json")) + " " + quoted(dir_.path() / (name + ".json")) + " 2>&1")
        .out;
  }

  Daemon daemon_;
};

core::PromptImagePart image(std::string type, std::size_t size) {
  return {std::move(type), rl::Bytes{std::vector<std::uint8_t>(size, 0x42)}};
}

TEST_F(prompt_route, AnAcceptedPromptAnswers202WithItsIdAndTheTurnRuns) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const Reply accepted = post(prompt_body("hello"));
  ASSERT_EQ(accepted.status, 202) << accepted.body << "\n" << daemon_log(daemon_.pid);
  const boost::json::object body = boost::json::parse(accepted.body).as_object();
  const std::string id(body.at("prompt_id").as_string());
  ASSERT_TRUE(core::PromptId::parse(id));
  EXPECT_EQ(id[14], '7') << "a version 7 id: " << id;
  EXPECT_EQ(body.at("session_id").as_string(), daemon_.id.as_str());
  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/python3", X_OK) == 0 &&
                           run_shell("/usr/bin/python3 -c 'import jsonschema' 2>&1 && echo ok").out == "ok\n",
                       "python3-jsonschema");
  EXPECT_EQ(schema_problems<core::PromptAccepted>(accepted.body), "");
  ASSERT_TRUE(turns_end(1)) << log_text() << "\n" << daemon_log(daemon_.pid);
  EXPECT_NE(daemon_log(daemon_.pid).find("prompt accepted"), std::string::npos);
  // The turn's estimates used the linked byte-pair encoders, not the character fallback.
  EXPECT_EQ(daemon_log(daemon_.pid).find("tokenizer could not be initialised"), std::string::npos);
}

TEST_F(prompt_route, RefusalsLeaveTheLogUnchangedAndTheSlotFree) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  struct Row {
    std::string name;
    std::string body;
    std::string content_type = "application/json";
    bool token = true;
    int status;
    std::string answer;   // the whole body, or its start when it ends in "*"
  };
  const std::vector<core::PromptImagePart> bad_second = {image("image/png", 5'000'001), image("image/bmp", 1)};
  const std::vector<Row> rows = {
      {"letter case of the type", prompt_body("x", {image("image/PNG", 4)}), "application/json", true, 422,
       R"({"code":"unsupported_image_media_type","message":"unsupported pasted image media type 'image/PNG'"})"},
      {"image 1 too large, image 2 of a bad type", prompt_body("x", bad_second), "application/json", true, 422,
       R"({"code":"image_too_large","message":"pasted image 1 is 5000001 bytes, exceeding the 5000000-byte limit"})"},
      // Passes admission; the scripted model takes no images.
      {"exactly at the size limit", prompt_body("x", {image("image/png", 5'000'000)}), "application/json", true, 422,
       R"({"code":"image_requires_vision",*)"},
      // Exactly at the count limit passes admission; the scripted model takes no images.
      {"20 images", prompt_body("x", std::vector<core::PromptImagePart>(20, image("image/png", 4))), "application/json",
       true, 422, R"({"code":"image_requires_vision",*)"},
      {"21 images", prompt_body("x", std::vector<core::PromptImagePart>(21, image("image/png", 4))), "application/json",
       true, 422, R"({"code":"too_many_image_refs","message":"prompt contains 21 image references, exceeding the 20-image limit"})"},
      {"blank text", prompt_body(" \n "), "application/json", true, 422,
       R"({"code":"empty_prompt_content","message":"prompt content is empty or all whitespace"})"},
      // Passes the emptiness check; the scripted model takes no images.
      {"blank text with one image", prompt_body(" ", {image("image/png", 4)}), "application/json", true, 422,
       R"({"code":"image_requires_vision",*)"},
      {"no content type", prompt_body("x"), "", true, 415, "Expected request with `Content-Type: application/json`"},
      {"malformed JSON", "{\"content\":", "application/json", true, 400, "Failed to parse the request body as JSON: *"},
      {"no content", "{}", "application/json", true, 422, "Failed to deserialize the JSON body into the target type: *"},
      {"no token", prompt_body("x"), "application/json", false, 401,
       R"({"code":"unauthorized","message":"missing Authorization header"})"},
      {"32 MiB and one byte", std::string(32u * 1024 * 1024 + 1, ' '), "application/json", true, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  const std::string before = log_text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = post(row.body, row.content_type, row.token);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.answer.ends_with('*')) {
      EXPECT_TRUE(reply.body.starts_with(row.answer.substr(0, row.answer.size() - 1))) << reply.body;
    } else {
      EXPECT_EQ(reply.body, row.answer);
    }
    EXPECT_EQ(log_text(), before);
  }
  // Nothing held the slot: the next prompt starts at once. A typed name that no catalog holds
  // is no reference: it stays text.
  ASSERT_EQ(post(prompt_body("@skill:nope now then")).status, 202);
  ASSERT_TRUE(turns_end(1)) << log_text();
  EXPECT_NE(log_text().find(R"("content":"@skill:nope now then")"), std::string::npos) << log_text();
}

// A client's retry with the operation context it built from GET /sync: answered from the stored
// result, the turn run once; the same operation with another body is a conflict.
TEST_F(prompt_route, ACorrelatedPromptIsAnsweredOnceAndReplayed) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const std::string snapshot_text = get("/sync");
  ASSERT_FALSE(snapshot_text.empty()) << daemon_log(daemon_.pid);
  // The context as a client builds it from the snapshot's epoch and window token.
  const boost::json::object snapshot = boost::json::parse(snapshot_text).as_object();
  ASSERT_TRUE(snapshot.contains("operation_window")) << snapshot_text;
  const boost::json::object context{{"daemon_epoch", snapshot.at("daemon_epoch")},
                                    {"window", snapshot.at("operation_window").at("token")},
                                    {"operation", core::ClientOperationId::new_v7().to_string()}};
  auto correlated = [&](const std::string& content) {
    return boost::json::serialize(boost::json::object{{"content", content}, {"operation_context", context}});
  };
  const std::string body = correlated("correlated once");

  const Reply first = post(body);
  ASSERT_EQ(first.status, 202) << first.body << "\n" << daemon_log(daemon_.pid);
  ASSERT_TRUE(turns_end(1)) << log_text();
  const Reply again = post(body);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, first.body);
  const core::PromptAccepted accepted = rl::from_json<core::PromptAccepted>(first.body);
  ASSERT_TRUE(accepted.operation_result);
  EXPECT_EQ(accepted.operation_result->status, core::KnownClientOperationStatus::completed);
  EXPECT_TRUE(accepted.operation_result->committed_cursor);

  const Reply conflict = post(correlated("another body"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find("\"code\":\"operation_payload_conflict\""), std::string::npos) << conflict.body;

  // The replay and the conflict started nothing: one user message, one turn.
  ASSERT_EQ(post_when_free(prompt_body("a plain one")).status, 202);
  ASSERT_TRUE(turns_end(2)) << log_text();
  EXPECT_EQ(count_in_log("correlated once"), 1u) << log_text();
  EXPECT_EQ(count_in_log("another body"), 0u);
}

// A turn that runs `sleep 2` through shell_exec (allowed by the project's permissions), and
// prompts sent while it runs: queued, refused or full, all from one python3 client over one
// connection; then the sync stream those prompts committed. The client waits for the command
// to have started: before that the turn's safe point may take in what was queued.
const std::string kSleepingConfig = scripted_config(
    "        - {matcher: {history_contains: \"sleep first\"}, count: 1, response: {tool_use: {calls: [{id: c1, name: "
    "shell_exec, input: {command: \"touch started && sleep 2\"}}]}}}\n",
    {}, "{ignore: {text: \"scripted answer\"}}");

constexpr std::string_view kQueueClient = R"PY(
import http.client, json, os, sys, time
port, token, out_path, started = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
auth = {"Authorization": "Bearer " + token}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
def call(method, path, body=None):
    headers = dict(auth)
    if body is not None:
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    r = c.getresponse()
    return r.status, r.read().decode()
out = {"cursor": json.loads(call("GET", "/sync")[1])["cursor"], "replies": []}
def prompt(content):
    status, body = call("POST", "/prompt", {"content": content})
    out["replies"].append({"content": content, "status": status, "body": body})
    return status
prompt("sleep first")
deadline = time.time() + 30
while not os.path.exists(started) and time.time() < deadline:
    time.sleep(0.005)
for text in ["/compact", "  /compact", "//compact", "\u0436" * 250, "   leading blanks"]:
    prompt(text)
for i in range(200):
    if prompt("fill %d" % i) != 202:
        break
queued = sum(1 for r in out["replies"] if r["status"] == 202 and "queued_item" in json.loads(r["body"]))
s = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
s.request("GET", "/events?after=" + out["cursor"], headers=auth)
stream = s.getresponse()
records = []
while sum(1 for r in records if r["type"] == "queue_changed") < queued:
    line = stream.fp.readline()
    if not line:
        break
    line = line.decode()
    if line.startswith("data:"):
        record = json.loads(line[5:])["event"]["record"]
        if record["type"] in ("prompt_queued", "queue_changed", "queue_item_removed"):
            records.append(record)
out["records"] = records
json.dump(out, open(out_path, "w"))
)PY";

class prompt_queue : public ::testing::Test, public SpawnTree {
 protected:
  prompt_queue() {
    spit(project() / ".ostrawind" / "config.yaml", kSleepingConfig);
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    daemon_ = spawn_daemon();
  }
  ~prompt_queue() override {
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
  }
  std::string log_text() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    return fs::exists(log, ec) ? slurp(log) : std::string();
  }
  template <class T>
  std::string schema_problems(const std::string& body) {
    const std::string name(rl::ops_of<T>().schema_name());
    spit(dir_.path() / (name + ".schema.json"),
         rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write)));
    spit(dir_.path() / (name + ".json"), body);
    spit(dir_.path() / "check.py",
         "import json,sys,jsonschema\n"
         "s=json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator.check_schema(s)\n"
         "v=jsonschema.Draft202012Validator(s)\n"
         "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
    return run_shell("/usr/bin/python3 " + quoted(dir_.path() / "check.py") + " " +
                     quoted(dir_.path() / (name + ".schema.json")) + " " + quoted(dir_.path() / (name + ".json")) + " 2>&1")
        .out;
  }
  Daemon daemon_;
};

TEST_F(prompt_queue, PromptsSentDuringATurnQueueAndRunAfterIt) {
  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/python3", X_OK) == 0 &&
                           run_shell("/usr/bin/python3 -c 'import jsonschema' 2>&1 && echo ok").out == "ok\n",
                       "python3-jsonschema");
  const fs::path client = dir_.path() / "queue_client.py";
  const fs::path result = dir_.path() / "queue_client.json";
  spit(client, std::string(kQueueClient));
  const CommandResult ran = run_shell("/usr/bin/python3 " + quoted(client) + " " + std::to_string(daemon_.port) + " " +
                                      daemon_.token + " " + quoted(result) + " " + quoted(project() / "started") + " 2>&1");
  ASSERT_EQ(ran.status, 0) << ran.out << "\n" << daemon_log(daemon_.pid);
  const boost::json::object out = boost::json::parse(slurp(result)).as_object();
  const boost::json::array& replies = out.at("replies").as_array();
  auto reply = [&](std::size_t i) { return std::pair(replies.at(i).at("status").as_int64(), std::string(replies.at(i).at("body").as_string())); };
  auto item = [&](std::size_t i) { return rl::from_json<core::PromptAccepted>(reply(i).second).queued_item; };

  ASSERT_EQ(reply(0).first, 202) << reply(0).second;
  EXPECT_FALSE(item(0)) << "the first prompt started the turn";
  EXPECT_EQ(schema_problems<core::PromptAccepted>(reply(0).second), "");
  const std::string busy = R"({"code":"unsupported_busy_command","message":"slash commands cannot be queued while a turn is running"})";
  EXPECT_EQ(reply(1), (std::pair<std::int64_t, std::string>(409, busy)));
  EXPECT_EQ(reply(2), (std::pair<std::int64_t, std::string>(409, busy)));
  ASSERT_EQ(reply(3).first, 202) << reply(3).second;
  ASSERT_TRUE(item(3)) << reply(3).second;
  EXPECT_EQ(item(3)->content, "//compact");
  ASSERT_TRUE(item(4));
  ASSERT_TRUE(item(5));
  EXPECT_EQ(item(5)->content, "   leading blanks");
  // 3 queued above, then fills up to 128; the 129th is refused.
  const std::size_t last = replies.size() - 1;
  ASSERT_EQ(last, 6u + 125u) << "the turn ended before the queue filled?";
  for (std::size_t i = 3; i < last; ++i) {
    ASSERT_EQ(reply(i).first, 202) << i << ": " << reply(i).second;
    ASSERT_TRUE(item(i)) << i;
    EXPECT_NE(item(i)->id.to_string(), item(i)->admission_prompt_id.to_string());
    if (i == 3 || i == last - 1) {
      EXPECT_EQ(schema_problems<core::PromptAccepted>(reply(i).second), "") << i;
    }
  }
  const std::string full = R"({"code":"turn_input_queue_full","message":"pending input queue is full"})";
  EXPECT_EQ(reply(last), (std::pair<std::int64_t, std::string>(409, full)));

  // Each prompt_queued comes before its queue_changed, whose count grows by one.
  const boost::json::array& records = out.at("records").as_array();
  ASSERT_EQ(records.size(), 2u * 128u) << boost::json::serialize(records);
  std::string preview;
  for (std::size_t n = 0; n < 128; ++n) {
    const boost::json::object& queued = records[2 * n].as_object();
    const boost::json::object& changed = records[2 * n + 1].as_object();
    ASSERT_EQ(queued.at("type").as_string(), "prompt_queued") << n;
    ASSERT_EQ(changed.at("type").as_string(), "queue_changed") << n;
    EXPECT_EQ(changed.at("size").as_int64(), static_cast<std::int64_t>(n + 1)) << boost::json::serialize(changed);
    EXPECT_EQ(queued.at("queue_item_id").as_string(), item(n + 3)->id.to_string());
    if (n == 1) preview = queued.at("item").at("content_preview").as_string();
  }
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\u0436";
  EXPECT_EQ(preview, two_hundred) << "200 code points of a 250-letter content";

  // No further request: the queued input runs once the sleep is over.
  bool drained = false;
  for (int i = 0; i < 3000 && !drained; ++i) {
    const std::string log = log_text();
    drained = log.find("fill 124") != std::string::npos && log.find("//compact") != std::string::npos;
    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(drained) << log_text() << "\n" << daemon_log(daemon_.pid);
}

// Scripted reads below src/a, for the instruction files next to them.
const std::string kReadingConfig = scripted_config(
    "        - {matcher: {history_contains: \"read b\"}, count: 1, response: {tool_use: {calls: [{id: rb1, "
    "name: file_read, input: {path: src/a/b.txt}}]}}}\n"
    "        - {matcher: {history_contains: \"read c\"}, count: 1, response: {tool_use: {calls: [{id: rc1, "
    "name: file_read, input: {path: src/a/c.txt}}]}}}\n",
    {}, "{ignore: {text: \"done\"}}");

class prompt_route_reads : public prompt_route {
 protected:
  prompt_route_reads() : prompt_route(kReadingConfig) {}
};

std::string xxhsum(const fs::path& file) {
  const std::string out = run_shell("xxhsum -H1 " + quoted(file)).out;
  return out.substr(0, out.find(' '));
}

// A read below src/a: after that batch's tool result, one reminder per new file, the upper
// directory first, each with its inventory and latch writes; an event-stream client sees each
// file with its hash. The project root's file came with the turn's chain reminder, so it is
// known here. A second read in src/a shows nothing new and moves src/a's ledger entry last.
TEST_F(prompt_route_reads, InstructionFilesNextToAReadReachTheModelOnce) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(run_shell("xxhsum --version >/dev/null 2>&1 && echo yes").out == "yes\n", "xxhsum");
  // Written after start-up, so neither is loaded yet.
  const fs::path root_file = project() / "AGENTS.md";
  const fs::path src_file = project() / "src" / "AGENTS.md";
  const fs::path a_file = project() / "src" / "a" / "AGENTS.md";
  fs::create_directories(project() / "src" / "a");
  spit(root_file, "root rules\n");
  spit(src_file, "src rules\n");
  spit(a_file, "a rules\n");
  spit(project() / "src" / "a" / "b.txt", "b\n");
  spit(project() / "src" / "a" / "c.txt", "c\n");
  const fs::path events = dir_.path() / "events.txt";
  (void)run_shell("sh -c \"curl -s -N --http1.1 --max-time 20 -H 'Authorization: Bearer " + daemon_.token +
                  "' http://127.0.0.1:" + std::to_string(daemon_.port) + "/events > " + quoted(events) +
                  " 2>/dev/null &\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the stream is open before the turn
  ASSERT_EQ(post(prompt_body("read b")).status, 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(turns_end(1)) << log_text() << "\n" << daemon_log(daemon_.pid);
  const std::string first = log_text();
  ASSERT_EQ(count_in_log("\"slug\":\"agents-md-discovery\""), 2u) << first << "\n" << daemon_log(daemon_.pid);
  const auto result = first.find("\"rb1\"");
  const auto src_reminder = first.find("--- " + src_file.string() + " ---", result);
  const auto a_reminder = first.find("--- " + a_file.string() + " ---", result);
  EXPECT_NE(src_reminder, std::string::npos) << "after the read's result";
  EXPECT_LT(src_reminder, a_reminder) << "the upper directory first";
  // After the result: the two files' writes (the chain reminder wrote the root's before the request).
  const auto lines_after = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = first.rfind('\n', result) + 1; at < first.size();) {
      std::size_t end = first.find('\n', at);
      if (end == std::string::npos) end = first.size();
      if (std::string_view(first).substr(at, end - at).find(needle) != std::string_view::npos) ++n;
      at = end + 1;
    }
    return n;
  };
  EXPECT_EQ(lines_after("builtin.agents_md.inventory."), 2u);
  EXPECT_EQ(lines_after("builtin.agents_md.discovery."), 2u);
  for (int i = 0; i < 200 && run_shell("grep -c context_loaded " + quoted(events)).out != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string stream = slurp(events);
  for (const fs::path& file : {src_file, a_file})
    EXPECT_NE(stream.find("\"path\":\"" + file.string() + "\",\"hash\":\"" + xxhsum(file) + "\""), std::string::npos)
        << stream;

  ASSERT_EQ(post_when_free(prompt_body("read c")).status, 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(turns_end(2)) << log_text();
  EXPECT_EQ(count_in_log("\"slug\":\"agents-md-discovery\""), 2u) << "no second reminder";
  const std::string second = log_text();
  const auto last = second.rfind("\"key\":\"builtin.agents_md.hits\"");
  ASSERT_NE(last, std::string::npos) << second;
  const std::string ledger = second.substr(last, second.find('\n', last) - last);
  const auto src_entry = ledger.find("\"" + src_file.string() + "\"");
  const auto a_entry = ledger.find("\"" + a_file.string() + "\"");
  ASSERT_NE(src_entry, std::string::npos) << ledger;
  ASSERT_NE(a_entry, std::string::npos) << ledger;
  EXPECT_LT(src_entry, a_entry) << "src/a's entry last: " << ledger;
  EXPECT_EQ(ledger.find("\"" + a_file.string() + "\"", a_entry + 1), std::string::npos) << ledger;
}

}  // namespace
}  // namespace ow::e2e
