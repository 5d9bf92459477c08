// The scripted test provider: rule selection, every response's stream, native compaction and
// the cache-warm script; and a whole configuration loaded from files and built by the factory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "config/document/readers.hpp"
#include "config/loader/effective/load.hpp"
#include "providers/factory.hpp"
#include "providers/test/test_provider.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"

namespace ow::providers {
namespace {

namespace fs = std::filesystem;
using core::BlockDeltaPayload;
using core::ContentBlockKind;
using core::TurnChunk;

// ---- building requests and expected items ------------------------------------------------

core::Message user(std::string text) { return core::Message{core::Message::User{std::move(text), {}, {}, {}}}; }

TurnRequest turn(std::optional<std::string> text, std::string model = "tiny") {
  config::ModelConfig m;
  m.name = std::move(model);
  std::vector<core::Message> history;
  if (text) history.push_back(user(std::move(*text)));
  return TurnRequest::make(std::move(history), std::move(m), std::nullopt);
}

TurnStreamItem start_text(std::uint32_t i) { return TurnChunk{TurnChunk::BlockStart{i, ContentBlockKind{ContentBlockKind::Text{}}}}; }
TurnStreamItem start_tool(std::uint32_t i, std::string id, std::string name) {
  return TurnChunk{TurnChunk::BlockStart{i, ContentBlockKind{ContentBlockKind::ToolUse{std::move(id), std::move(name), std::nullopt}}}};
}
TurnStreamItem text(std::uint32_t i, std::string t) { return TurnChunk{TurnChunk::Delta{i, BlockDeltaPayload{BlockDeltaPayload::Text{std::move(t)}}}}; }
TurnStreamItem input(std::uint32_t i, std::string json) {
  return TurnChunk{TurnChunk::Delta{i, BlockDeltaPayload{BlockDeltaPayload::ToolUseInput{std::move(json)}}}};
}
TurnStreamItem stop(std::uint32_t i) { return TurnChunk{TurnChunk::BlockStop{i}}; }
TurnStreamItem usage(std::uint32_t in, std::uint32_t out) { return TurnChunk{TurnChunk::Usage{in, out, std::nullopt, std::nullopt, std::nullopt}}; }
TurnStreamItem fail(std::string code, std::string message) { return std::unexpected(other_error(std::move(code), std::move(message))); }

std::string shown(const TurnStreamItem& item) {
  return item ? rl::to_json(*item) : "error " + rl::to_json(item.error());
}
std::vector<std::string> shown(const std::vector<TurnStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(shown(i));
  return out;
}

rt::Task<std::vector<TurnStreamItem>> drain(TurnStreamPtr stream) {
  std::vector<TurnStreamItem> items;
  while (auto item = co_await stream->next()) items.push_back(std::move(*item));
  co_return items;
}

rt::Task<std::expected<std::vector<TurnStreamItem>, ProviderError>> run_turn(std::shared_ptr<Provider> provider,
                                                                             TurnRequest request) {
  auto shared = std::make_shared<const TurnRequest>(std::move(request));
  auto stream = co_await provider->stream_turn(std::move(shared));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await drain(std::move(*stream));
}

config::TestProviderConfig script(std::string_view yaml) {
  auto doc = config::parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto parsed = config::read_document<config::TestProviderConfig>(doc ? *doc : config::DocumentValue());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
  return parsed ? *parsed : config::TestProviderConfig{};
}

std::shared_ptr<TestProvider> provider(std::string_view yaml, const config::Environment& env = config::MapEnvironment()) {
  auto p = TestProvider::make(script(yaml), env);
  EXPECT_TRUE(p) << (p ? "" : p.error().display());
  return p ? *p : nullptr;
}

// ---- the layered configuration, loaded from files and built by the factory ---------------

std::string fixture(const std::string& name, int port) {
  std::ifstream in(fs::path(OW_SOURCE_DIR) / "src/config/testdata/layered" / name);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string s = buffer.str();
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find("@PORT@", from);
    out.append(s, from, at - from);
    if (at == std::string::npos) return out;
    out += std::to_string(port);
    from = at + 6;
  }
}

// A real listener on 127.0.0.1: the port the configuration names, to show nothing connects.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0 || errno != EAGAIN;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ScriptedProvider, LayeredConfigurationThroughTheFactory) {
  Listener listener;
  const fs::path root = fs::temp_directory_path() / ("ow-scripted-" + std::to_string(::getpid()));
  fs::create_directories(root / "home/.config/ostrawind");
  fs::create_directories(root / "project/.ostrawind");
  std::ofstream(root / "home/.config/ostrawind/config.yaml") << fixture("global.yaml", listener.port());
  std::ofstream(root / "project/.ostrawind/config.json5") << fixture("project.json5", listener.port());
  config::MapEnvironment env;
  env.set("HOME", (root / "home").string());
  env.set("OW_TEST_KEY", "k");
  config::RealCommandTiming timing;
  auto loaded = config::load_effective_from_files(std::nullopt, root / "project/.ostrawind", {&env, &timing});
  fs::remove_all(root);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const config::ProviderConfig* entry = loaded->config.provider("scripted");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->url, "http://127.0.0.1:" + std::to_string(listener.port()));
  auto built = DefaultProviderFactory().construct(*entry);
  ASSERT_TRUE(built) << built.error().display();
  std::shared_ptr<Provider> p = *built;

  rt::TestRuntime runtime;
  const auto list = runtime.block_on(run_turn(p, turn("please list the files")));
  ASSERT_TRUE(list);
  EXPECT_EQ(shown(*list), shown(std::vector<TurnStreamItem>{start_tool(0, "call_1", "glob"), input(0, R"({"pattern":"*"})"), stop(0)}));
  const auto again = runtime.block_on(run_turn(p, turn("please list the files")));
  EXPECT_EQ(shown(*again), shown(std::vector<TurnStreamItem>{fail("test_default_error", "no rule matched; default behavior is Error")}));

  const auto hello = runtime.block_on(run_turn(p, turn("hello world")));
  EXPECT_EQ(shown(*hello), shown(std::vector<TurnStreamItem>{start_text(0), text(0, "hi there"), stop(0)}));
  EXPECT_EQ(shown(*runtime.block_on(run_turn(p, turn("say hello")))).size(), 1u);   // anchored: falls to the default

  const auto before = runtime.clock().now();
  const auto queue = runtime.block_on(run_turn(p, turn("queue it")));
  EXPECT_EQ(runtime.clock().now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(shown(*queue), shown(std::vector<TurnStreamItem>{start_text(0), text(0, "first"), stop(0),
                                                             fail("scripted_failure", "queued failure"), start_text(0),
                                                             text(0, "a"), text(0, "b"), stop(0)}));

  const auto broken = runtime.block_on(run_turn(p, turn("break now")));
  core::ProviderError rate_limited{core::ProviderError::RateLimited{7}};
  EXPECT_EQ(shown(*broken), shown(std::vector<TurnStreamItem>{start_text(0), text(0, "test_delta"), std::unexpected(rate_limited)}));

  auto stats = p->test_rule_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at(0), (core::TestRuleStat{0, "substring(list the files)", 1}));
  EXPECT_EQ(stats->at(1), (core::TestRuleStat{1, "regex(^hello( world)?)", 1}));
  EXPECT_FALSE(listener.connected());
}

// ---- selection -------------------------------------------------------------------------------

TEST(ScriptedProvider, Matchers) {
  struct Row {
    std::string matcher;
    std::optional<std::string> user;
    bool expected;
    std::optional<std::string> instructions = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"{exact: hi}", "hi", true},
      {"{exact: hi}", "hi ", false},
      {"{exact: hi}", "Hi", false},
      {"{exact: hi}", std::nullopt, false},
      {"{substring: ''}", "anything", true},
      {"{substring: ''}", std::nullopt, false},
      {"{regex: a}", "cat", true},
      {"{regex: '^a'}", "cat", false},
      {"{regex: a}", std::nullopt, false},
      {"{system_prompt_contains: ''}", "x", true, "sys"},
      {"{system_prompt_contains: ''}", "x", false},
      {"{system_prompt_regex: 'y.t'}", "x", true, "system"},
      {"{model: tiny}", std::nullopt, true},
      {"{model: tin}", std::nullopt, false},
      {"{history_contains: \"one\\ntwo\"}", "two", false},
  };
  rt::TestRuntime runtime;
  for (const Row& row : rows) {
    auto p = provider("{default: error, rules: [{matcher: " + row.matcher + ", response: {text: matched}}]}");
    auto request = turn(row.user);
    request.instructions = row.instructions;
    const auto items = runtime.block_on(run_turn(p, std::move(request)));
    EXPECT_EQ(items->size() == 3, row.expected) << row.matcher << " / " << row.user.value_or("<none>");
  }

  auto history = provider("{default: error, rules: [{matcher: {history_contains: \"one\\ntwo\"}, response: {text: m}}]}");
  auto request = turn("one");
  request.messages.push_back(user("two"));
  EXPECT_EQ(runtime.block_on(run_turn(history, std::move(request)))->size(), 3u);

  auto tools = provider("{default: {ignore: {text: fallback}}, rules: [{matcher: {tool_exposed: read}, response: {text: m}}]}");
  auto offered = turn("x");
  offered.tools = core::ToolExposurePlan{};
  offered.tools->deferred_catalog.push_back(core::ToolCatalogEntry{"read", "reads"});
  EXPECT_EQ(shown(*runtime.block_on(run_turn(tools, offered))).at(1), shown(text(0, "m")));
  EXPECT_EQ(shown(*runtime.block_on(run_turn(tools, turn("x")))).at(1), shown(text(0, "fallback")));
}

TEST(ScriptedProvider, CountsAndOrder) {
  rt::TestRuntime runtime;
  auto p = provider(
      "{default: error, rules: ["
      "{matcher: {substring: a}, response: {text: first}, count: 2},"
      "{matcher: {substring: a}, response: {text: second}},"
      "{matcher: {substring: a}, response: {text: never}, count: 0},"
      "{matcher: {substring: a}, response: {flex_queue: {entries: []}}}]}");
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(shown(runtime.block_on(run_turn(p, turn("a")))->at(1)));
  EXPECT_EQ(answers, (std::vector<std::string>{shown(text(0, "first")), shown(text(0, "first")), shown(text(0, "second"))}));
  auto stats = *p->test_rule_stats();
  EXPECT_EQ(stats[0].hits, 2u);
  EXPECT_EQ(stats[1].hits, 1u);
  EXPECT_EQ(stats[2].hits, 0u);
  EXPECT_EQ(stats[3].hits, 0u);
}

rt::Task<bool> selected_first_rule(std::shared_ptr<Provider> p) {
  auto items = co_await run_turn(std::move(p), turn("race"));
  co_return items && items->size() == 3 && shown(items->at(1)) == shown(text(0, "won"));
}

TEST(ScriptedProvider, ConcurrentTurnsRespectTheCount) {
  constexpr int kCount = 10;
  constexpr int kTurns = 200;
  auto p = provider("{default: {ignore: {text: lost}}, rules: [{matcher: {substring: race}, response: {text: won}, count: " +
                    std::to_string(kCount) + "}]}");
  rt::Runtime runtime({.worker_threads = 4});
  std::vector<rt::JoinHandle<bool>> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(runtime.spawn(selected_first_rule(p)));
  int won = 0;
  for (auto& t : turns) {
    auto handle = t;
    auto result = runtime.block_on([](rt::JoinHandle<bool> h) -> rt::Task<rt::JoinResult<bool>> { co_return co_await h.join(); }(handle));
    ASSERT_TRUE(result);
    won += *result ? 1 : 0;
  }
  EXPECT_EQ(won, kCount);
  EXPECT_EQ(p->test_rule_stats()->at(0).hits, static_cast<std::uint32_t>(kCount));
}

TEST(ScriptedProvider, ConstructionChecks) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? ", " : "") + std::string("[300000, empty]");
  seventeen = sixteen + ", [0, empty]";
  struct Row {
    std::string rules;
    std::string error;   // empty: builds
  };
  for (const Row& row : {
           Row{"[{matcher: {exact: a}, response: {flex_queue: {entries: [" + sixteen + "]}}}]", ""},
           Row{"[{matcher: {exact: a}, response: {flex_queue: {entries: [" + seventeen + "]}}}]",
               "provider error test_flex_queue_invalid: FlexQueue has more than 16 entries"},
           Row{"[{matcher: {exact: a}, response: {flex_queue: {entries: [[300001, empty]]}}}]",
               "provider error test_flex_queue_invalid: FlexQueue delay exceeds 300000ms"},
           Row{"[{matcher: {system_prompt_regex: '('}, response: empty}]",
               "provider error test_rule_malformed: missing ): ("},
       }) {
    auto p = TestProvider::make(script("{default: error, rules: " + row.rules + "}"), config::MapEnvironment());
    EXPECT_EQ(p ? "" : p.error().display(), row.error) << row.rules;
  }
}

// ---- streams ------------------------------------------------------------------------------

TEST(ScriptedProvider, ResponseStreams) {
  struct Row {
    std::string response;
    std::vector<TurnStreamItem> items;
  };
  const std::vector<Row> rows = {
      {"{text_with_usage: {text: t, input_tokens: 3}}", {start_text(0), text(0, "t"), stop(0), usage(3, 0)}},
      {"{text_chunks: [a, b, c]}", {start_text(0), text(0, "a"), text(0, "b"), text(0, "c"), stop(0)}},
      {"{text_chunks: []}", {start_text(0), stop(0)}},
      {"{thinking: {thinking: hm, text: t, malformed_tool: {id: m, name: read, partial_json: '{\"pa'}}}",
       {TurnChunk{TurnChunk::BlockStart{0, ContentBlockKind{ContentBlockKind::Thinking{}}}},
        TurnChunk{TurnChunk::Delta{0, BlockDeltaPayload{BlockDeltaPayload::Thinking{"hm"}}}}, stop(0), start_text(1),
        text(1, "t"), stop(1), start_tool(2, "m", "read"), input(2, "{\"pa"), stop(2)}},
      {"{error: {message: boom}}", {start_text(0), fail("test_scripted_error", "boom")}},
      {"{malformed_and_tool_use: {malformed_tool: [m, read, '{'], calls: [[c, glob, {b: 1, a: [2.5]}]]}}",
       {start_tool(0, "m", "read"), input(0, "{"), stop(0), start_tool(1, "c", "glob"), input(1, R"({"b":1,"a":[2.5]})"), stop(1)}},
      {"{tool_use: {calls: []}}", {}},
      {"{tool_use_with_usage: {calls: [[c, glob, null]], input_tokens: 1, output_tokens: 2}}",
       {start_tool(0, "c", "glob"), input(0, "null"), stop(0), usage(1, 2)}},
      {"{tool_use_then_error: {calls: [[c, glob, {}]], complete: false}}",
       {start_tool(0, "c", "glob"), input(0, "{}"), fail("test_tool_use_interrupted", "scripted tool-use interruption")}},
      {"{tool_use_then_error: {calls: [], complete: true}}", {fail("test_tool_use_interrupted", "scripted tool-use interruption")}},
      {"{raw_tool_use: {id: r, name: edit, partial_json: '{\"s\": \"cut'}}", {start_tool(0, "r", "edit"), input(0, "{\"s\": \"cut"), stop(0)}},
      {"{provider_error: {error: {type: canceled}, phase: mid_stream}}",
       {start_text(0), std::unexpected(core::ProviderError{core::ProviderError::Canceled{}})}},
      {"{provider_error: {error: {type: canceled}, phase: mid_stream_pre_content}}",
       {std::unexpected(core::ProviderError{core::ProviderError::Canceled{}})}},
      {"{provider_error: {error: {type: canceled}, phase: mid_stream_after_reasoning}}",
       {TurnChunk{TurnChunk::BlockStart{0, ContentBlockKind{ContentBlockKind::OpenAiReasoningOpaque{}}}},
        TurnChunk{TurnChunk::Delta{0, BlockDeltaPayload{BlockDeltaPayload::OpenAiReasoningOpaque{"rs_test", "test_reasoning_blob"}}}},
        std::unexpected(core::ProviderError{core::ProviderError::Canceled{}})}},
      {"{provider_error: {error: {type: canceled}, phase: mid_stream_after_usage}}",
       {usage(1, 0), std::unexpected(core::ProviderError{core::ProviderError::Canceled{}})}},
      {"{refusal: {}}", {TurnChunk{TurnChunk::Refusal{std::nullopt}}}},
      {"{usage: {input_tokens: 4, output_tokens: 5}}", {start_text(0), text(0, "ok"), stop(0), usage(4, 5)}},
      {"{inference_outcome: {status: unreported, raw_provider_values: {a: b}, normalized_interpretation: odd}}",
       {fail("test_outcome_invalid", "unreported inference outcomes must not contain raw provider values")}},
      {"empty", {}},
      {"{native_compaction_error: {error: {type: canceled}}}",
       {fail("native_compaction_response_on_stream", "native compaction responses are only valid for native_compact")}},
  };
  rt::TestRuntime runtime;
  for (const Row& row : rows) {
    auto p = provider("{default: error, rules: [{matcher: {substring: ''}, response: " + row.response + "}]}");
    auto items = runtime.block_on(run_turn(p, turn("go")));
    ASSERT_TRUE(items) << row.response;
    EXPECT_EQ(shown(*items), shown(row.items)) << row.response;
  }

  auto outcome = provider("{default: error, rules: [{matcher: {model: tiny}, response: {inference_outcome: {status: completed, "
                          "normalized_interpretation: equivalent}}}]}");
  auto request = turn(std::nullopt);
  auto items = runtime.block_on(run_turn(outcome, request));
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(std::get<TurnChunk::InferenceOutcome>(items->at(0)->v).outcome.selection.model, "tiny");

  auto forced = provider("{default: error, rules: [{matcher: {substring: ''}, response: {error: {message: boom}}}]}");
  auto forcing = turn("go");
  forcing.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{"read"}});
  EXPECT_EQ(shown(*runtime.block_on(run_turn(forced, forcing))),
            shown(std::vector<TurnStreamItem>{start_tool(0, "test_scripted_error_tool", "read"), fail("test_scripted_error", "boom")}));

  auto early = provider("{default: error, rules: [{matcher: {substring: ''}, response: {provider_error: {error: {type: canceled}, phase: stream_start}}}]}");
  auto refused = runtime.block_on(run_turn(early, turn("go")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (core::ProviderError{core::ProviderError::Canceled{}}));
}

// A local whose destructor runs only when the frames above the hang unwind.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() { flag->store(true); }
};

rt::Task<void> wait_for_turn(std::shared_ptr<Provider> p, TurnRequest request, std::shared_ptr<std::atomic<bool>> flag,
                             std::shared_ptr<std::atomic<int>> items) {
  Unwound guard{flag};
  auto shared = std::make_shared<const TurnRequest>(std::move(request));
  auto stream = co_await p->stream_turn(std::move(shared));
  if (!stream) co_return;
  while (auto item = co_await (*stream)->next()) items->fetch_add(1);
}

TEST(ScriptedProvider, HangsEndOnlyWhenTheCallerAborts) {
  for (std::string_view response : {"stream_start_hang", "hang", "{idle_stall: {initial_chunks: [{type: block_stop, index: 0}]}}",
                                    "{tool_use_then_error: {calls: [], complete: true, release_file: /nonexistent/release}}"}) {
    rt::Runtime runtime({.worker_threads = 1});
    auto p = provider("{default: error, rules: [{matcher: {substring: ''}, response: " + std::string(response) + "}]}");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto items = std::make_shared<std::atomic<int>>(0);
    auto task = runtime.spawn(wait_for_turn(p, turn("go"), flag, items));
    // Give the task time to reach its wait; the test asserts the outcome, not the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(task.is_finished()) << response;
    task.abort();
    auto joined = runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<rt::JoinResult<void>> { co_return co_await h.join(); }(task));
    ASSERT_FALSE(joined) << response;
    EXPECT_TRUE(joined.error().is_cancelled()) << response;
    EXPECT_TRUE(flag->load()) << response;
  }
}

TEST(ScriptedProvider, ReleaseFileGatesTheFailure) {
  const fs::path release = fs::temp_directory_path() / ("ow-release-" + std::to_string(::getpid()));
  fs::remove(release);
  auto p = provider("{default: error, rules: [{matcher: {substring: ''}, response: {tool_use_then_error: {calls: [[c, glob, {}]], "
                    "complete: true, release_file: '" + release.string() + "'}}}]}");
  rt::Runtime runtime({.worker_threads = 2});
  auto stream = runtime.block_on(p->stream_turn(std::make_shared<const TurnRequest>(turn("go"))));
  ASSERT_TRUE(stream);
  std::vector<std::string> early;
  for (int i = 0; i < 3; ++i) early.push_back(shown(*runtime.block_on((*stream)->next())));
  EXPECT_EQ(early, shown(std::vector<TurnStreamItem>{start_tool(0, "c", "glob"), input(0, "{}"), stop(0)}));
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(release) << "go";
  });
  auto last = runtime.block_on((*stream)->next());
  creator.join();
  fs::remove(release);
  ASSERT_TRUE(last);
  EXPECT_EQ(shown(*last), shown(fail("test_tool_use_interrupted", "scripted tool-use interruption")));
  EXPECT_FALSE(runtime.block_on((*stream)->next()));
}

// ---- native compaction and warming -----------------------------------------------------------

TEST(ScriptedProvider, NativeCompaction) {
  struct Row {
    std::string response;
    std::string expected;   // the error display, or "ok"
  };
  const std::string opaque = "{type: compaction, id: c1, encrypted_content: blob}";
  for (const Row& row : {
           Row{"{native_compaction: {retained_items: [{type: message, role: user}], opaque_item: " + opaque +
                   ", input_tokens: 9, output_tokens: 2, response_id: r1}}",
               "ok"},
           Row{"{native_compaction: {retained_items: [], opaque_item: {type: compaction, id: ''}, input_tokens: 1, output_tokens: 1}}",
               "provider error native_compaction_invalid_result: native opaque item requires a non-empty id"},
           Row{"{native_compaction: {retained_items: [{type: message, role: assistant}], opaque_item: " + opaque +
                   ", input_tokens: 1, output_tokens: 1}}",
               "provider error native_compaction_invalid_result: native continuation contains an invalid retained item"},
           Row{"{native_compaction_error: {error: {type: other, code: q, message: m}}}", "provider error q: m"},
           Row{"native_compaction_incomplete",
               "provider error native_compaction_incomplete: test native compaction ended without a terminal completion"},
           Row{"{text: t}", "provider error native_compaction_unsupported: test provider has no scripted native compaction response"},
       }) {
    rt::TestRuntime runtime;
    auto p = provider("{default: error, rules: [{matcher: {substring: ''}, response: " + row.response + "}]}");
    auto result = runtime.block_on(p->native_compact(NativeCompactionRequest::responses_trigger_v1(turn("compact"))));
    EXPECT_EQ(result ? "ok" : result.error().display(), row.expected) << row.response;
    if (result) {
      EXPECT_EQ(result->usage, (core::NativeCompactionUsageV1{9, 2, std::nullopt}));
      EXPECT_EQ(result->response_id, "r1");
    }
    EXPECT_EQ(p->test_rule_stats()->at(0).hits, 1u) << row.response;
  }
}

rt::Task<WarmOutcome> warm(std::shared_ptr<Provider> p) { co_return co_await p->warm_prompt_cache(nullptr); }

TEST(ScriptedProvider, WarmScript) {
  auto with = [](std::string value) {
    config::MapEnvironment env;
    env.set(std::string(kWarmScriptVariable), std::move(value));
    return TestProvider::make(script("{default: error}"), env);
  };
  rt::TestRuntime runtime;
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    config::MapEnvironment env;
    if (value) env.set(std::string(kWarmScriptVariable), *value);
    auto p = *TestProvider::make(script("{default: error}"), env);
    EXPECT_EQ(runtime.block_on(warm(p)).error().display(),
              "provider error cache_warming_unsupported: test provider has no warm script; set "
              "OSTRAWIND_TEST_CACHE_WARM_SCRIPT or use with_warm_responses");
  }
  for (std::string empty : {"{\"responses\": []}", "{}"})
    EXPECT_EQ(runtime.block_on(warm(*with(empty))).error().display(), "provider error test_warm_script_empty: warm script has no responses");

  auto scripted = *with(R"({"responses": [{"Observation": {"input_tokens": 10}}, {"Error": {"code": "x", "message": "y"}}], "extra": 1})");
  EXPECT_EQ(runtime.block_on(warm(scripted)).value(), (WarmUsage{10, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(runtime.block_on(warm(scripted)).error().display(), "provider error x: y");
  EXPECT_EQ(runtime.block_on(warm(scripted)).error().display(), "provider error x: y");

  EXPECT_TRUE(with("not json").error().display().starts_with(
      "provider error test_warm_script_invalid: invalid OSTRAWIND_TEST_CACHE_WARM_SCRIPT JSON: "));
  EXPECT_FALSE(with(R"({"responses": ["Observation"]})"));

  // A panic ends the calling task, not the process.
  auto panicking = *with(R"({"responses": ["Panic"]})");
  auto joined = runtime.block_on([](std::shared_ptr<Provider> p) -> rt::Task<rt::JoinResult<WarmOutcome>> {
    co_return co_await rt::spawn(warm(std::move(p))).join();
  }(panicking));
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_panic());
  EXPECT_EQ(joined.error().message, "scripted warm panic");
}

TEST(ScriptedProvider, HistoryText) {
  std::vector<core::Message> history;
  history.push_back(user("u1"));
  history.push_back(core::Message{core::Message::Assistant{{core::ContentBlock{core::ContentBlock::Text{"a1"}},
                                                            core::ContentBlock{core::ContentBlock::Thinking{"th", ""}}}}});
  history.push_back(core::Message{core::Message::ToolExposureReminder{"tools <changed>", {}}});
  history.push_back(core::Message{core::Message::ImageReference{"/p.png", "image/png", {}, 0, {}, {}}});
  history.push_back(core::Message{core::Message::Notification{{}, {}}});
  EXPECT_EQ(history_text(history), "u1\na1\nth\n<system-reminder>tools <changed></system-reminder>\n[image:image/png:/p.png]\n");
}

}  // namespace
}  // namespace ow::providers
