#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "daemon/tool_flow/boundary.hpp"
#include "daemon/tool_flow/catalog.hpp"
#include "daemon/tool_flow/dispatch.hpp"
#include "daemon/tool_flow/output.hpp"
#include "daemon/tool_flow/run_loop.hpp"
#include "daemon/tool_flow/tool.hpp"
#include "rt/runtime.hpp"
#include "tool_flow/protocol/codec.hpp"

namespace ow::daemon::tool_flow {
namespace {

namespace pr = ow::tool_flow::protocol;
using boost::json::value;

value parse(std::string_view text) { return boost::json::parse(text); }

// A registry entry with a schema, an answer, and a record of the inputs it was called with.
class FakeTool final : public core::Tool {
 public:
  FakeTool(std::string name, bool callable, core::ToolOutput answer = core::ToolOutput::success("{\"ok\":true}"),
           std::string schema = R"({"type":"object"})")
      : name_(std::move(name)), callable_(callable), answer_(std::move(answer)), schema_(std::move(schema)) {}
  rt::Task<core::ToolDefinition> definition() const override {
    co_return core::ToolDefinition{name_, "fake", parse(schema_), std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(value input, const core::ToolContext&) const override {
    inputs->push_back(input);
    co_return answer_;
  }
  bool callable_from_tool_flow() const override { return callable_; }
  std::shared_ptr<std::vector<value>> inputs = std::make_shared<std::vector<value>>();

 private:
  std::string name_;
  bool callable_;
  core::ToolOutput answer_;
  std::string schema_;
};

core::ToolMap registry_of(std::initializer_list<std::pair<std::string, bool>> tools) {
  core::ToolMap out;
  for (const auto& [name, callable] : tools) out[name] = std::make_shared<FakeTool>(name, callable);
  return out;
}

struct Runtime {
  rt::Runtime rt{rt::RuntimeOptions{}};
  template <class T>
  T run(rt::Task<T> task) {
    return rt.block_on(std::move(task));
  }
};

std::expected<CallableCatalog, std::string> build(Runtime& r, std::vector<std::string> names, const core::ToolMap& registry,
                                                  std::string prefix = {}, std::vector<std::string> deny = {}) {
  std::vector<core::CharGlobMatcher> compiled;
  for (const auto& pattern : deny) compiled.push_back(*core::CharGlobMatcher::make(pattern, false));
  return r.run(CallableCatalog::build(std::move(names), registry, std::move(prefix), std::move(compiled)));
}

std::string digest8(std::string_view name) {
  const auto d = base::blake3(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

// ---- input checks, limits, review payload ----

TEST(ToolFlowInput, ChecksRunInOrderAndReportTheFirstFailure) {
  struct Row {
    const char* input;
    const char* message;  // empty: accepted
  } rows[] = {
      {R"({"code":"   ","name":"a.b","tools":[""],"timeout_seconds":0})", "`code` must not be empty"},
      {R"({"code":"1","name":"a.b","tools":[""],"timeout_seconds":0})", "`name` must match [A-Za-z0-9_-]{1,64}"},
      {R"({"code":"1","name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tools":["x"]})",
       "`name` must match [A-Za-z0-9_-]{1,64}"},
      {R"({"code":"1","name":"ok","tools":["file_read",""],"timeout_seconds":0})",
       "`tools` must contain at least one non-empty tool name"},
      {R"({"code":"1","name":"ok","tools":[]})", "`tools` must contain at least one non-empty tool name"},
      {R"({"code":"1","name":"ok","tools":["x"],"timeout_seconds":0})", "`timeout_seconds` must be positive"},
      {R"({"code":"1","name":"ok","tools":["x"],"other":1})", "unknown field `other`"},
      {R"({"code":"1","name":"read-context_2","tools":["x"],"timeout_seconds":5,"background":true})", ""},
  };
  for (const Row& row : rows) {
    auto parsed = ToolFlowTool::parse_input(parse(row.input));
    if (std::string_view(row.message).empty()) {
      EXPECT_TRUE(parsed) << row.input;
      continue;
    }
    ASSERT_FALSE(parsed) << row.input;
    EXPECT_TRUE(parsed.error().is_error);
    const std::string text = std::get<std::string>(parsed.error().content.value);
    EXPECT_TRUE(text.starts_with(core::invalid_tool_input_prefix_with_display("", "tool_flow"))) << text;
    EXPECT_NE(text.find(row.message), std::string::npos) << row.input << " -> " << text;
  }
}

TEST(ToolFlowInput, LimitsCapTheTimeoutAndCarryTheCallBudget) {
  struct Row {
    std::optional<std::uint64_t> timeout;
    std::uint64_t max_timeout;
    std::uint64_t seconds;
  } rows[] = {{5000, 3600, 3600}, {std::nullopt, 0, 1}, {std::nullopt, 86400, 1200}, {std::nullopt, 600, 600},
              {100000, 200000, 86400}, {7, 86400, 7}};
  for (const Row& row : rows) {
    ToolFlowInput input;
    input.timeout_seconds = row.timeout;
    const RunLimits limits = ToolFlowTool::limits(input, row.max_timeout, 42);
    EXPECT_EQ(limits.max_duration, std::chrono::seconds(row.seconds)) << row.max_timeout;
    EXPECT_EQ(limits.max_calls, 42u);
    EXPECT_EQ(limits.max_memory_bytes, 67108864u);
    EXPECT_EQ(limits.max_recursion_depth, 100u);
    EXPECT_FALSE(limits.deadline);
  }
}

TEST(ToolFlowInput, ReviewPayloadNamesAliasesAndLimits) {
  const value input = parse(R"({"code":"1","name":"x","tools":["mcp__example-server__lookup","file_read"]})");
  EXPECT_EQ(review_payload(input, config::ToolFlowConfig{}),
            "file_read (file_read), mcp__example_server__lookup (mcp__example-server__lookup) | timeout: 1200s cap, "
            "100 calls max");
  config::ToolFlowConfig tight;
  tight.max_timeout_seconds = 30;
  tight.max_calls = 7;
  EXPECT_EQ(review_payload(parse(R"({"code":"1","name":"x","tools":["glob"]})"), tight),
            "glob (glob) | timeout: 30s cap, 7 calls max");
  EXPECT_EQ(review_payload(parse(R"({"code":"","name":"x","tools":["glob"]})"), tight), std::nullopt);
}

TEST(ToolFlowTool, DefinitionAndTraits) {
  Runtime r;
  ToolFlowTool tool{std::weak_ptr<state::AppState>()};
  const core::ToolDefinition d = r.run(tool.definition());
  EXPECT_EQ(d.name, "tool_flow");
  EXPECT_EQ(boost::json::serialize(d.input_schema.at("required")), R"(["code","name","tools"])");
  ASSERT_EQ(d.examples.size(), 1u);
  EXPECT_EQ(d.examples[0].label, "Read two files in one flow");
  EXPECT_EQ(d.examples[0].input.at("code").as_string(),
            "a = file_read(path=\"README.md\")\nb = file_read(path=\"AGENTS.md\")\n[a, b]");
  EXPECT_TRUE(tool.excluded_from_subagents());
  EXPECT_TRUE(tool.manages_own_deadline());
  EXPECT_TRUE(tool.supports_manual_backgrounding());
  EXPECT_FALSE(tool.callable_from_tool_flow());
  EXPECT_EQ(tool.cancellation_mode(), core::ToolCancellationMode::Propagating);
  EXPECT_EQ(tool.default_timeout_seconds(), 1200u);
  // Without the daemon's state nothing can be prepared, and nothing is cached.
  const value input = parse(R"({"code":"1","name":"x","tools":["glob"]})");
  auto rejected = r.run(tool.preflight(input, ""));
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->is_error);
  EXPECT_NE(std::get<std::string>(rejected->content.value).find("tool_flow is unavailable in this execution context"),
            std::string::npos);
  EXPECT_EQ(tool.cached_preparations(), 0u);
}

// ---- catalog ----

TEST(CallableCatalog, AliasesAreSanitizedAndMadeUnique) {
  EXPECT_EQ(sanitize_alias("mcp__example-server__lookup"), "mcp__example_server__lookup");
  EXPECT_EQ(sanitize_alias("9lives"), "tool_9lives");
  EXPECT_EQ(sanitize_alias("class"), "tool_class");
  EXPECT_EQ(sanitize_alias("global"), "global");
  EXPECT_EQ(sanitize_alias("na\xc3\xafve"), "na_ve");
  EXPECT_EQ(sanitize_alias(""), "tool_");

  Runtime r;
  const core::ToolMap registry = registry_of({{"mcp__a-b__c", false}, {"mcp__a_b__c", false}, {"file_read", true}});
  auto both = build(r, {"mcp__a-b__c", "mcp__a_b__c"}, registry);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->binding_names(), (std::vector<std::string>{"mcp__a_b__c", "mcp__a_b__c_" + digest8("mcp__a_b__c")}));
  EXPECT_EQ(both->get_by_binding("mcp__a_b__c")->canonical_name, "mcp__a-b__c");

  auto twice = build(r, {"file_read", "file_read"}, registry);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->binding_names(), (std::vector<std::string>{"file_read", "file_read_" + digest8("file_read")}));
  EXPECT_EQ(twice->review_text(), "file_read_" + digest8("file_read") + " (file_read)");

  std::unordered_map<std::string, std::string> taken{{"x", "a"}, {"x_" + digest8("b"), "c"}, {"x_2", "d"}};
  EXPECT_EQ(unique_alias("x", "b", taken), "x_3");
}

TEST(CallableCatalog, RefusalsNameTheTool) {
  Runtime r;
  const core::ToolMap registry = registry_of({{"file_read", true},
                                              {"web_fetch", true},
                                              {"file_write", false},
                                              {"tool_flow", false},
                                              {"shell_exec", false},
                                              {"mcp__srv__x", false}});
  struct Row {
    std::vector<std::string> names;
    std::vector<std::string> deny;
    std::string prefix;
    std::string message;
  } rows[] = {
      {{"tool_flow"}, {}, "", "tool 'tool_flow' is not callable from tool_flow"},
      {{"shell_exec"}, {}, "", "tool 'shell_exec' is not callable from tool_flow"},
      {{"wrap_shell_exec"}, {}, "wrap_", "tool 'shell_exec' is not callable from tool_flow"},
      {{"file_write"}, {}, "", "tool 'file_write' is not eligible for tool_flow"},
      {{"nothing"}, {}, "", "tool 'nothing' is not present in the active registry"},
      {{"mcp__srv__x"}, {"mcp__*"}, "", "tool 'mcp__srv__x' is denied by daemon.tool_flow.mcp_tools_deny"},
      {{"web_fetch"}, {"web_*"}, "", "tool 'web_fetch' is denied by daemon.tool_flow.mcp_tools_deny"},
      {{}, {}, "", "tools must contain at least one callable tool"},
  };
  for (const Row& row : rows) {
    auto built = build(r, row.names, registry, row.prefix, row.deny);
    ASSERT_FALSE(built) << row.message;
    EXPECT_EQ(built.error(), row.message);
  }
  auto fine = build(r, {"web_fetch", "wrap_file_read", "mcp__srv__x"}, registry, "wrap_", {"file_write"});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->review_text(), "file_read (file_read), mcp__srv__x (mcp__srv__x), web_fetch (web_fetch)");
  EXPECT_EQ(fine->binding_names(), (std::vector<std::string>{"file_read", "mcp__srv__x", "web_fetch", "wrap_file_read"}));
  EXPECT_EQ(fine->canonical_names(), (std::vector<std::string>{"file_read", "mcp__srv__x", "web_fetch"}));
}

// ---- nested calls ----

struct HostFixture {
  Runtime r;
  std::shared_ptr<FakeTool> reader = std::make_shared<FakeTool>(
      "file_read", true, core::ToolOutput::success("{\"n\":1}"),
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false})");
  std::shared_ptr<FakeTool> prose = std::make_shared<FakeTool>("glob", true, core::ToolOutput::success("plain words"));
  std::shared_ptr<FakeTool> failing = std::make_shared<FakeTool>("grep", true, core::ToolOutput::error("{\"a\":1}"));
  std::shared_ptr<FlowHostState> state = std::make_shared<FlowHostState>();

  HostFixture(NestedPolicyMode mode, config::PermissionFileConfigV2 rules = {}) {
    core::ToolMap registry{{"file_read", reader}, {"glob", prose}, {"grep", failing}};
    auto catalog = build(r, {"file_read", "glob", "grep"}, registry);
    state->catalog = std::make_shared<const CallableCatalog>(std::move(*catalog));
    state->canonical_names = state->catalog->canonical_names();
    state->policy.mode = mode;
    auto policy = permissions::compile_effective_permission_policy(rules);
    state->policy.rules = std::make_shared<const permissions::EffectivePermissionPolicy>(std::move(*policy));
    auto context = std::make_shared<core::ToolContext>(std::filesystem::temp_directory_path(), core::SessionShellEnv{},
                                                       nullptr, "s", "a");
    context->project_root = context->working_dir = std::filesystem::temp_directory_path();
    state->context = context;
    state->collections = std::make_shared<FlowCollections>();
  }
  HostResponse call(std::string id, std::vector<value> args, std::map<std::string, value> kwargs = {}) {
    return r.run(serve_host_call(state, HostCall{std::move(id), std::move(args), std::move(kwargs)}));
  }
};

std::string error_of(const HostResponse& response) {
  const auto* error = std::get_if<HostResponse::ScriptError>(&response.v);
  return error ? error->type + ": " + error->message : "value " + boost::json::serialize(std::get<value>(response.v));
}

TEST(NestedCalls, InputsAreShapedAndOutputsConverted) {
  HostFixture f(NestedPolicyMode::unchecked);
  struct Row {
    std::string binding;
    std::vector<value> args;
    std::map<std::string, value> kwargs;
    std::string answer;      // "value <json>" or "Type: message"
    std::string sent;        // the input the tool saw, empty when it was not called
  } rows[] = {
      {"file_read", {}, {{"path", "a"}}, R"(value {"n":1})", R"({"path":"a"})"},
      {"file_read", {"a"}, {}, "ToolCallError: ", ""},
      {"glob", {"x"}, {{"k", 1}}, R"(value {"text":"plain words","is_error":false})", R"({"args":["x"],"kwargs":{"k":1}})"},
      {"glob", {}, {{"b", 2}, {"a", 1}}, R"(value {"text":"plain words","is_error":false})", R"({"a":1,"b":2})"},
      {"grep", {}, {}, "ToolCallError: nested tool call failed", "{}"},
      {"nope", {}, {}, "ToolNotAuthorized: tool 'nope' is not authorized by this tool_flow invocation", ""},
  };
  std::size_t calls = 0;
  for (const Row& row : rows) {
    const std::size_t before = f.reader->inputs->size() + f.prose->inputs->size() + f.failing->inputs->size();
    const HostResponse response = f.call(row.binding, row.args, row.kwargs);
    ++calls;
    EXPECT_TRUE(error_of(response).starts_with(row.answer)) << row.binding << ": " << error_of(response);
    const std::size_t after = f.reader->inputs->size() + f.prose->inputs->size() + f.failing->inputs->size();
    if (row.sent.empty()) {
      EXPECT_EQ(after, before) << row.binding;
      continue;
    }
    ASSERT_EQ(after, before + 1) << row.binding;
    auto& inputs = row.binding == "file_read" ? *f.reader->inputs : row.binding == "glob" ? *f.prose->inputs : *f.failing->inputs;
    EXPECT_EQ(boost::json::serialize(inputs.back()), row.sent);
  }
  const auto& records = f.state->collections->records;
  ASSERT_EQ(records.size(), calls);
  EXPECT_EQ(records[1].tool, "file_read");
  EXPECT_TRUE(records[1].is_error);
  EXPECT_TRUE(records[1].result.as_object().contains("error"));
  EXPECT_EQ(records.back().tool, "<unknown>");
  EXPECT_EQ(records.back().binding, "nope");
}

TEST(NestedCalls, PolicyModesJudgeTheRules) {
  config::PermissionFileConfigV2 asking;
  asking.ask.push_back(config::PermissionRule::name_only("glob"));
  asking.deny.push_back(config::PermissionRule::name_only("grep"));
  HostFixture rules_only(NestedPolicyMode::rules_only, asking);
  EXPECT_EQ(error_of(rules_only.call("glob", {}, {})), R"(value {"text":"plain words","is_error":false})");
  EXPECT_EQ(error_of(rules_only.call("grep", {}, {})), "ToolCallError: tool 'grep' denied by permission policy");
  EXPECT_TRUE(rules_only.failing->inputs->empty());
  HostFixture unchecked(NestedPolicyMode::unchecked, asking);
  EXPECT_EQ(error_of(unchecked.call("grep", {}, {})), "ToolCallError: nested tool call failed");

  EXPECT_EQ(nested_policy_mode(core::PermissionMonitor{core::PermissionMonitor::Bypass{}}), NestedPolicyMode::unchecked);
  EXPECT_EQ(nested_policy_mode(core::PermissionMonitor{core::PermissionMonitor::BypassPlus{}}),
            NestedPolicyMode::rules_only);
  EXPECT_EQ(nested_policy_mode(core::PermissionMonitor{core::PermissionMonitor::Standard{}}), NestedPolicyMode::protected_);
  EXPECT_EQ(nested_policy_mode(core::PermissionMonitor{core::PermissionMonitor::Autonomous{}}),
            NestedPolicyMode::protected_);
}

TEST(NestedCalls, DeltasOfExecutedCallsGatherInCallOrder) {
  HostFixture f(NestedPolicyMode::unchecked);
  const auto flagging = [](std::string path) {
    core::ToolOutput out = core::ToolOutput::success("{}");
    out.deltas.push_back(core::StateDelta(core::StateDelta::UnflagImportant{std::move(path)}));
    return out;
  };
  core::ToolMap registry{{"file_read", std::make_shared<FakeTool>("file_read", true, flagging("a"))},
                         {"glob", std::make_shared<FakeTool>("glob", true, flagging("b"), R"({"type":"object","required":["x"]})")},
                         {"grep", std::make_shared<FakeTool>("grep", true, flagging("c"))}};
  f.state->catalog = std::make_shared<const CallableCatalog>(*build(f.r, {"file_read", "glob", "grep"}, registry));
  f.call("grep", {});
  f.call("glob", {});   // refused by its schema: no delta
  f.call("file_read", {});
  const auto& deltas = f.state->collections->deltas;
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(std::get<core::StateDelta::UnflagImportant>(deltas[0].v).path, "c");
  EXPECT_EQ(std::get<core::StateDelta::UnflagImportant>(deltas[1].v).path, "a");
  EXPECT_EQ(f.state->collections->records.size(), 3u);
}

TEST(NestedCalls, NestedContextDropsInteractionServices) {
  core::ToolContext flow(std::filesystem::path("/s"), core::SessionShellEnv{}, nullptr, "s", "a");
  flow.background_jobs = std::shared_ptr<core::BackgroundJobRegistrar>(reinterpret_cast<core::BackgroundJobRegistrar*>(8),
                                                                        [](core::BackgroundJobRegistrar*) {});
  flow.tool_name_prefix = "wrap_";
  flow.working_dir = "/w";
  const core::ToolContext nested = nested_context(flow);
  EXPECT_EQ(nested.background_jobs, nullptr);
  EXPECT_EQ(nested.tool_name_prefix, "wrap_");
  EXPECT_EQ(nested.working_dir, "/w");
}

// ---- the strict boundary ----

pr::ScriptValue nested_list(int depth) {
  pr::ScriptValue v = pr::ScriptValue::of_int(1);
  for (int i = 0; i < depth; ++i) v = pr::ScriptValue::sequence(pr::ValueKind::list, {v});
  return v;
}

pr::ScriptValue big(bool negative, std::string magnitude) {
  pr::ScriptValue v;
  v.kind = pr::ValueKind::big_integer;
  v.negative = negative;
  v.magnitude = std::move(magnitude);
  return v;
}

pr::ScriptValue strings(int count, std::size_t size) {
  std::vector<pr::ScriptValue> items(count, pr::ScriptValue::of_str(std::string(size, 'a')));
  return pr::ScriptValue::sequence(pr::ValueKind::list, std::move(items));
}

TEST(StrictBoundary, ValuesToJson) {
  pr::ScriptValue int_key;
  int_key.kind = pr::ValueKind::dict;
  int_key.pairs.push_back(pr::ValuePair{pr::ScriptValue::of_int(1), pr::ScriptValue::of_int(2)});
  pr::ScriptValue set = pr::ScriptValue::sequence(pr::ValueKind::set, {});
  const std::string two63("\x80\0\0\0\0\0\0\0", 8);
  struct Row {
    pr::ScriptValue value;
    std::string expected;  // JSON text, or the error text
  } rows[] = {
      {nested_list(48), std::string(48, '[') + "1" + std::string(48, ']')},
      {nested_list(49), "value exceeds maximum nesting depth of 48"},
      {pr::ScriptValue::of_str(std::string(262144, 'a')), "\"" + std::string(262144, 'a') + "\""},
      {pr::ScriptValue::of_str(std::string(262145, 'a')), "string exceeds maximum length of 262144 bytes"},
      {strings(40, 262144), "value exceeds maximum encoded size of 8388608"},
      {big(false, two63), "integer is outside JSON's signed 64-bit range"},
      {big(true, two63), "-9223372036854775808"},
      {big(false, std::string("\0\x05", 2)), "5"},
      {pr::ScriptValue::of_float(INFINITY), "non-finite number cannot cross the JSON boundary"},
      {int_key, "dictionary keys must be strings"},
      {set, "unsupported tool-flow value: set"},
      {pr::ScriptValue::function_ref("f"), "unsupported tool-flow value: callable or type"},
  };
  for (const Row& row : rows) {
    auto converted = value_to_json(row.value);
    const std::string got = converted ? boost::json::serialize(*converted) : converted.error();
    EXPECT_EQ(got.size() < 200 ? got : got.substr(0, 200), row.expected.size() < 200 ? row.expected : row.expected.substr(0, 200));
  }
  // 32 strings of the longest length fit the total exactly; the 33rd goes past it.
  EXPECT_TRUE(value_to_json(strings(32, 262144)));
  EXPECT_FALSE(value_to_json(strings(33, 262144)));
}

TEST(StrictBoundary, HostCallsAndAnswers) {
  pr::HostCallEvent event;
  event.function_name = "f";
  event.args = {pr::ScriptValue::of_int(1)};
  event.kwargs = {{pr::ScriptValue::of_str("b"), pr::ScriptValue::of_int(2)},
                  {pr::ScriptValue::of_str("a"), pr::ScriptValue::of_int(3)}};
  auto call = decode_host_call(event);
  ASSERT_TRUE(call);
  ASSERT_EQ(call->kwargs.size(), 2u);
  EXPECT_EQ(call->kwargs.begin()->first, "a");
  event.kwargs = {{pr::ScriptValue::of_int(1), pr::ScriptValue::of_int(2)}};
  EXPECT_EQ(decode_host_call(event).error().display(), "tool flow worker protocol error: host keyword name is not a string");
  event.kwargs.clear();
  event.args = {pr::ScriptValue::of_float(NAN)};
  EXPECT_EQ(decode_host_call(event).error().display(),
            "strict JSON conversion failed: non-finite number cannot cross the JSON boundary");

  auto number = encode_host_response(HostResponse::value(parse("18446744073709551615")), 4);
  ASSERT_TRUE(number);
  EXPECT_EQ(number->call_id, 4u);
  const auto& as_value = std::get<pr::ScriptValue>(number->result->v);
  EXPECT_EQ(as_value.kind, pr::ValueKind::floating);
  EXPECT_EQ(as_value.floating, 18446744073709551615.0);
  auto error = encode_host_response(HostResponse::script_error("ToolCallError", "x"), 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<pr::ScriptException>(error->result->v), (pr::ScriptException{"RuntimeError", "[ToolCallError] x"}));
  auto blocked = encode_host_response(HostResponse::script_error("AgentBlockError", "no"), 1);
  EXPECT_EQ(std::get<pr::ScriptException>(blocked->result->v).exc_type, "PermissionError");
  EXPECT_EQ(encode_host_response(HostResponse::script_error("Weird", "x"), 1).error().display(),
            "tool flow worker protocol error: unknown tool-flow exception type Weird");
}

TEST(StrictBoundary, RequestValidationAndSetup) {
  RunRequest request;
  request.code = std::string(262144, 'x');
  EXPECT_FALSE(request.validate());
  request.code += "x";
  EXPECT_EQ(request.validate()->display(), "tool flow code is 262145 bytes, maximum is 262144");
  request.code = "1";
  request.bindings = {Binding{"", "name"}};
  EXPECT_EQ(request.validate()->display(), "invalid tool flow binding: binding names and IDs must not be empty");
  const pr::SetupRequest setup = configure_request(RunLimits{});
  EXPECT_EQ(setup.limits->max_duration_micros, 1200000000u);
  EXPECT_EQ(setup.script_name, "tool_flow.py");
  EXPECT_EQ(setup.protocol_version, 1u);
  EXPECT_FALSE(setup.limits->gc_interval);
}

// ---- output documents ----

TEST(FlowOutputDocuments, SizeCaps) {
  const auto texts = [](const core::ToolOutput& out) {
    return std::pair{parse(std::get<std::string>(out.content.value)),
                     parse(std::get<std::string>(std::get<core::ToolResultContent>(out.live_display->get()->value).value))};
  };
  {
    FlowOutput small{"ok", "", {}, parse("[1,2]")};
    auto [model, full] = texts(small.into_tool_output(FlowStats{}));
    EXPECT_EQ(model.at("result"), "[1,2]");
    EXPECT_EQ(full.at("result"), parse("[1,2]"));
    EXPECT_EQ(model.at("truncation").at("truncated"), false);
  }
  {
    FlowOutput printed{"ok", std::string(2951, 'p') + "\xc3\xa9" + std::string(2047, 'p'), {}, nullptr};
    auto [model, full] = texts(printed.into_tool_output(FlowStats{}));
    EXPECT_EQ(model.at("prints").as_string().size(), 2047u) << "the cut moves past the continuation byte";
    EXPECT_EQ(full.at("prints").as_string().size(), 5000u);
    EXPECT_EQ(model.at("truncation").at("truncated"), true);
    EXPECT_EQ(full.at("truncation").at("truncated"), false);
  }
  {
    FlowOutput records{"ok", "", std::vector<FlowCallRecord>(101, FlowCallRecord{"b", "t", 1, false}), nullptr};
    auto [model, full] = texts(records.into_tool_output(FlowStats{101, 0, 0}));
    EXPECT_EQ(full.at("calls").as_array().size(), 100u);
    EXPECT_EQ(model.at("truncation").at("truncated"), true);
  }
  {
    FlowOutput large{"ok", "", {}, value(std::string(3000, 'r'))};
    const core::ToolOutput out = large.into_tool_output(FlowStats{});
    EXPECT_LE(std::get<std::string>(out.content.value).size(), 4096u);
    auto [model, full] = texts(out);
    EXPECT_EQ(model.at("result").as_string().size(), 2048u);
    EXPECT_EQ(model.at("truncation").at("truncated"), true);
  }
  {
    FlowOutput heavy{"ok", "", std::vector<FlowCallRecord>(20, FlowCallRecord{"b", "t", value(std::string(600, 'c')), false}),
                     nullptr};
    auto [model, full] = texts(heavy.into_tool_output(FlowStats{20, 0, 0}));
    EXPECT_FALSE(model.as_object().contains("prints"));
    EXPECT_EQ(model.at("calls").as_array()[0], parse(R"({"tool":"t","is_error":false})"));
    EXPECT_EQ(model.at("stats"), parse(R"({"calls":20})"));
  }
  {
    const core::ToolOutput out = error_output("tool_flow is unavailable in this execution context");
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(parse(std::get<std::string>(out.content.value)),
              parse(R"({"status":"error","prints":"","result":"{\"error\":\"tool_flow is unavailable in this execution context\"}","calls":[],"stats":{"calls":0,"print_bytes":0,"total_execution_micros":0},"truncation":{"truncated":false}})"));
  }
}

// ---- the run loop against misbehaving workers (python3 speaks the framing) ----

// Actions, in order: "read" (one frame), "send:HEX" (one frame of that payload), "raw:HEX"
// (bytes as they are), "exit:N", "sleep:S".
constexpr std::string_view kFakeWorker = R"(
import os, struct, sys, time
def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk: sys.exit(3)
        data += chunk
    return data
for action in sys.argv[1:]:
    kind, _, arg = action.partition(":")
    if kind == "read":
        (n,) = struct.unpack("<I", read_exact(4)); read_exact(n)
    elif kind == "send":
        payload = bytes.fromhex(arg); os.write(1, struct.pack("<I", len(payload)) + payload)
    elif kind == "raw":
        os.write(1, bytes.fromhex(arg))
    elif kind == "exit":
        os._exit(int(arg))
    elif kind == "sleep":
        time.sleep(float(arg))
)";

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}
std::string send(const pr::WorkerEvent& event) { return "send:" + hex(pr::encode_event(event)); }

TEST(RunLoop, MisbehavingWorkersEndTheRunWithOneError) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3";
  Runtime r;
  struct Row {
    std::vector<std::string> actions;
    std::optional<std::chrono::milliseconds> deadline;
    std::string error;
  } rows[] = {
      {{"read", send(pr::WorkerEvent{pr::OutputEvent{1, "x"}})}, std::nullopt,
       "tool flow worker protocol error: expected worker acknowledgement, got output event"},
      {{"read", "raw:01000002"}, std::nullopt, "tool flow worker protocol error: worker frame exceeds maximum"},
      {{"read", send(pr::WorkerEvent{pr::AckEvent{}}), "read", "raw:0500", "exit:65"}, std::nullopt,
       "tool flow worker failed: tool flow worker exceeded its memory limit"},
      {{"read", send(pr::WorkerEvent{pr::AckEvent{}}), "read", "exit:0"}, std::nullopt,
       "tool flow worker exited before completing: the worker closed its output"},
      {{"read", send(pr::WorkerEvent{pr::AckEvent{}}), "read", "sleep:60"}, std::chrono::milliseconds(300),
       "tool flow deadline expired"},
      {{"read", send(pr::WorkerEvent{pr::FatalEvent{"boom"}})}, std::nullopt, "tool flow worker failed: boom"},
      {{"read", send(pr::WorkerEvent{pr::AckEvent{}}), "read", send(pr::WorkerEvent{pr::FinishedEvent{}})}, std::nullopt,
       "tool flow worker protocol error: complete event has no value"},
      {{"read", send(pr::WorkerEvent{pr::AckEvent{}}), "read", send(pr::WorkerEvent{pr::ShutdownEvent{}})}, std::nullopt,
       "tool flow worker protocol error: unexpected worker event: shutdown event"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"-c", std::string(kFakeWorker)};
    args.insert(args.end(), row.actions.begin(), row.actions.end());
    RunRequest request{"1", {}, RunLimits{}};
    if (row.deadline) request.limits.deadline = std::chrono::steady_clock::now() + *row.deadline;
    Host host = [](HostCall) -> rt::Task<HostResponse> { co_return HostResponse::value(nullptr); };
    const auto started = std::chrono::steady_clock::now();
    auto result = r.run(run_flow(std::move(request), std::move(host), WorkerCommand{"/usr/bin/python3", args}));
    ASSERT_FALSE(result) << row.error;
    EXPECT_EQ(result.error().display(), row.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the silent worker was killed";
  }
}

TEST(RunLoop, NameQueriesResolveToTheFirstBindingOfAName) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3";
  Runtime r;
  const std::filesystem::path saved = std::filesystem::temp_directory_path() / ("tool_flow_reply_" + std::to_string(::getpid()));
  // The worker asks for `f`, keeps the daemon's reply, then finishes.
  std::string keep = R"(
import os, struct, sys
def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk: sys.exit(3)
        data += chunk
    return data
def frame():
    (n,) = struct.unpack("<I", read_exact(4)); return read_exact(n)
def send(h):
    p = bytes.fromhex(h); os.write(1, struct.pack("<I", len(p)) + p)
frame(); send(sys.argv[1]); frame(); send(sys.argv[2])
open(sys.argv[4], "wb").write(frame()); send(sys.argv[3])
)";
  pr::WorkerEvent finished{pr::FinishedEvent{pr::ScriptValue::of_int(7)}};
  finished.total_execution_micros = 12;
  std::vector<std::string> args{"-c", keep, hex(pr::encode_event(pr::WorkerEvent{pr::AckEvent{}})),
                                hex(pr::encode_event(pr::WorkerEvent{pr::NameQueryEvent{"f"}})),
                                hex(pr::encode_event(finished)), saved.string()};
  RunRequest request{"f()", {Binding{"first", "f"}, Binding{"second", "f"}}, RunLimits{}};
  Host host = [](HostCall) -> rt::Task<HostResponse> { co_return HostResponse::value(nullptr); };
  auto result = r.run(run_flow(std::move(request), std::move(host), WorkerCommand{"/usr/bin/python3", args}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->value, value(7));
  EXPECT_EQ(result->stats.total_execution_micros, 12u);
  std::ifstream in(saved, std::ios::binary);
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(saved);
  auto reply = pr::decode_request(payload);
  ASSERT_TRUE(reply);
  const auto* name = std::get_if<pr::NameReply>(&reply->kind);
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(name->value);
  EXPECT_EQ(name->value->text, "first");
}

}  // namespace
}  // namespace ow::daemon::tool_flow
