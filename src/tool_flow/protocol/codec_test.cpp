#include "tool_flow/protocol/codec.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "tool_flow/protocol/framing.hpp"

namespace ow::tool_flow::protocol {
namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

fs::path client_script() { return fs::path(OW_SOURCE_DIR) / "tests/e2e/tool_flow_worker_client.py"; }

bool peer_present() {
  return ::access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import google.protobuf' 2>/dev/null") == 0 &&
         std::system("protoc --version >/dev/null 2>&1") == 0;
}

// Hands every line to the client's codec mode at once and returns its answers, in order.
std::vector<boost::json::object> ask_peer(const std::vector<boost::json::object>& lines) {
  base::TempDir dir;
  {
    std::ofstream in(dir / "in.jsonl");
    for (const auto& line : lines) in << boost::json::serialize(line) << "\n";
  }
  const std::string command = std::string(kPython) + " " + client_script().string() + " codec < " +
                              (dir / "in.jsonl").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  std::vector<boost::json::object> answers;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    answers.push_back(boost::json::parse(out.substr(start, end - start)).as_object());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return answers;
}

ScriptValue big(bool negative, std::string magnitude) {
  ScriptValue v;
  v.kind = ValueKind::big_integer;
  v.negative = negative;
  v.magnitude = std::move(magnitude);
  return v;
}
ScriptValue dict(std::vector<ValuePair> pairs) {
  ScriptValue v;
  v.kind = ValueKind::dict;
  v.pairs = std::move(pairs);
  return v;
}
ScriptValue named(ValueKind kind, std::string text) {
  ScriptValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}
ScriptValue raw(ValueKind kind, std::string bytes) {
  ScriptValue v;
  v.kind = kind;
  v.raw = std::move(bytes);
  return v;
}
ScriptValue empty_kind(ValueKind kind) {
  ScriptValue v;
  v.kind = kind;
  return v;
}

WorkerRequest request(auto kind) {
  WorkerRequest r;
  r.kind = std::move(kind);
  return r;
}
WorkerEvent event(auto kind) {
  WorkerEvent e;
  e.kind = std::move(kind);
  return e;
}

struct RequestRow {
  std::string name;
  WorkerRequest message;
  std::string text;  // protobuf's text format of our bytes
};
struct EventRow {
  std::string name;
  WorkerEvent message;
  std::string text;
};

std::vector<RequestRow> request_rows() {
  SetupRequest daemon_setup;
  daemon_setup.script_name = "tool_flow.py";
  daemon_setup.interpreter_version = "0.0.21";
  daemon_setup.protocol_version = 1;
  daemon_setup.limits = WorkerLimits{1200000000, 67108864, std::nullopt, 100};

  SetupRequest zero_presence;
  zero_presence.limits = WorkerLimits{std::nullopt, 0, std::nullopt, std::nullopt};
  zero_presence.type_check_stubs = "";
  zero_presence.assert_message_annotations = 0;
  zero_presence.type_check_format = -1;
  zero_presence.type_check = true;
  zero_presence.type_check_color = true;

  RunScriptRequest run;
  run.code = "x = file_read(path='README.md')\nx";
  run.inputs = {{"file_read", ScriptValue::function_ref("file_read")}, {"grep", ScriptValue::function_ref("grep")},
                {"missing", std::nullopt}};
  run.skip_type_check = true;

  ScriptValue documented = ScriptValue::function_ref("f");
  documented.docstring = "";

  FuturesReply futures;
  futures.results = {{1, CallOutcome{std::string("future resolution is unavailable")}},
                     {0, CallOutcome{std::uint32_t{9}}}};

  WorkerRequest traced = request(ProbeRequest{});
  traced.trace_parent = "00-abc-01";

  return {
      {"the daemon's setup", request(daemon_setup),
       R"pb(setup { script_name: "tool_flow.py" limits { max_duration_micros: 1200000000 max_memory_bytes: 67108864 max_recursion_depth: 100 } interpreter_version: "0.0.21" protocol_version: 1 })pb"},
      {"optional fields present at zero", request(zero_presence),
       R"pb(setup { limits { max_memory_bytes: 0 } type_check: true type_check_stubs: "" assert_message_annotations: 0 type_check_format: -1 type_check_color: true })pb"},
      {"a setup without limits", request(SetupRequest{.protocol_version = 2}), "setup { protocol_version: 2 }"},
      {"dependency install", request(DependencyInstallRequest{{"a", "b==1"}}),
       R"pb(dependency_install { requirements: "a" requirements: "b==1" })pb"},
      {"run with function inputs", request(run),
       R"pb(run_script { code: "x = file_read(path=\'README.md\')\nx" inputs { name: "file_read" value { function { name: "file_read" } } } inputs { name: "grep" value { function { name: "grep" } } } inputs { name: "missing" } skip_type_check: true })pb"},
      {"call id 0 has no field 1", request(CallReply{0, CallOutcome{ScriptValue::of_int(5)}}),
       "call_reply { result { value { int_value: 5 } } }"},
      {"an exception with an empty message",
       request(CallReply{7, CallOutcome{ScriptException{"PermissionError", ""}}}),
       R"pb(call_reply { call_id: 7 result { exception { exc_type: "PermissionError" message: "" } } })pb"},
      {"an exception without a message", request(CallReply{8, CallOutcome{ScriptException{"RuntimeError", {}}}}),
       R"pb(call_reply { call_id: 8 result { exception { exc_type: "RuntimeError" } } })pb"},
      {"not handled", request(CallReply{3, CallOutcome{NotHandled{}}}),
       "call_reply { call_id: 3 result { not_handled { } } }"},
      {"a reply without a result", request(CallReply{2, std::nullopt}), "call_reply { call_id: 2 }"},
      {"a pending id and an error text", request(CallReply{4, CallOutcome{std::uint32_t{0}}}),
       "call_reply { call_id: 4 result { pending_call_id: 0 } }"},
      {"a name bound to a function", request(NameReply{documented}),
       R"pb(name_reply { value { function { name: "f" docstring: "" } } })pb"},
      {"an undefined name", request(NameReply{}), "name_reply { undefined { } }"},
      {"futures", request(futures),
       R"pb(futures_reply { results { call_id: 1 result { error: "future resolution is unavailable" } } results { result { pending_call_id: 9 } } })pb"},
      {"kind 7", request(EmptyKind7{}), "kind_7 { }"},
      {"state load", request(StateLoadRequest{std::string("\x00\xff", 2)}), R"pb(state_load { state: "\000\377" })pb"},
      {"kind 9", request(EmptyKind9{}), "kind_9 { }"},
      {"probe with a trace parent", traced, R"pb(probe { } trace_parent: "00-abc-01")pb"},
      {"no kind", WorkerRequest{}, ""},
  };
}

std::vector<EventRow> event_rows() {
  HostCallEvent call;
  call.function_name = "echo";
  call.args = {ScriptValue::of_int(-3),
               big(false, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9)),
               big(true, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)),
               big(false, ""),
               ScriptValue::of_float(2.5),
               ScriptValue::of_str("h\xc3\xa9llo"),
               ScriptValue::none_value(),
               ScriptValue::of_bool(false),
               ScriptValue::of_int(0),
               ScriptValue::of_str(""),
               ScriptValue::sequence(ValueKind::list,
                                     {ScriptValue::sequence(ValueKind::list, {ScriptValue::of_int(1)}),
                                      dict({{ScriptValue::of_str("k"),
                                             ScriptValue::sequence(ValueKind::tuple, {ScriptValue::of_bool(true)})}}),
                                      ScriptValue::sequence(ValueKind::list, {})})};
  call.kwargs = {{ScriptValue::of_str("b"), dict({})}, {ScriptValue::of_str("a"), ScriptValue::function_ref("f")}};
  call.call_id = 0;
  call.method_call = true;

  ScriptValue exception;
  exception.kind = ValueKind::exception;
  exception.text = "ValueError";
  exception.arg = "bad";
  ScriptValue cycle;
  cycle.kind = ValueKind::cycle;
  cycle.identity = 42;
  cycle.text = "[...]";
  HostCallEvent read_only;
  read_only.function_name = "kinds";
  read_only.call_id = 12;
  read_only.args = {ScriptValue::sequence(ValueKind::set, {ScriptValue::of_int(1)}),
                    ScriptValue::sequence(ValueKind::frozen_set, {}),
                    exception,
                    named(ValueKind::type, "int"),
                    named(ValueKind::builtin_function, "len"),
                    named(ValueKind::type_alias, "list[int]"),
                    named(ValueKind::path, "/tmp/x"),
                    named(ValueKind::repr, "range(0, 3)"),
                    named(ValueKind::bytes, std::string("\x00\x01", 2)),
                    cycle,
                    empty_kind(ValueKind::ellipsis),
                    empty_kind(ValueKind::not_implemented),
                    raw(ValueKind::date, "\x08\xe8\x0f\x10\x01\x18\x02"),
                    raw(ValueKind::timedelta, "\x08\x03")};

  WorkerEvent finished = event(FinishedEvent{ScriptValue::of_int(3)});
  finished.total_execution_micros = 1234;
  finished.max_duration_micros = 0;

  return {
      {"output", event(OutputEvent{1, "a\nb"}), R"pb(output { stream: 1 text: "a\nb" })pb"},
      {"a host call with every written kind", event(call),
       R"pb(host_call { function_name: "echo" args { int_value: -3 } args { big_int { magnitude: "\001\000\000\000\000\000\000\000\000" } } args { big_int { negative: true magnitude: "\200\000\000\000\000\000\000\000" } } args { big_int { } } args { float_value: 2.5 } args { str_value: "h\303\251llo" } args { none { } } args { bool_value: false } args { int_value: 0 } args { str_value: "" } args { list { items { list { items { int_value: 1 } } } items { dict { pairs { key { str_value: "k" } value { tuple { items { bool_value: true } } } } } } items { list { } } } } kwargs { key { str_value: "b" } value { dict { } } } kwargs { key { str_value: "a" } value { function { name: "f" } } } method_call: true })pb"},
      {"the kinds only ever read", event(read_only),
       R"pb(host_call { function_name: "kinds" args { set { items { int_value: 1 } } } args { frozen_set { } } args { exception { exc_type: "ValueError" arg: "bad" } } args { type { name: "int" } } args { builtin_function { name: "len" } } args { type_alias { name: "list[int]" } } args { path: "/tmp/x" } args { repr: "range(0, 3)" } args { bytes_value: "\000\001" } args { cycle { identity: 42 text: "[...]" } } args { ellipsis { } } args { not_implemented { } } args { date { year: 2024 month: 1 day: 2 } } args { timedelta { micros: -2 } } call_id: 12 })pb"},
      {"open", event(SystemCallEvent{1, OpenFileOperation{"/etc/passwd", "r"}}),
       R"pb(system_call { call_id: 1 open { path: "/etc/passwd" mode: "r" } })pb"},
      {"the clocks and sleep", event(SystemCallEvent{0, WallClockOperation{}}), "system_call { wall_clock { } }"},
      {"monotonic", event(SystemCallEvent{5, MonotonicClockOperation{}}), "system_call { call_id: 5 monotonic_clock { } }"},
      {"sleep", event(SystemCallEvent{6, SleepOperation{0.5}}), "system_call { call_id: 6 sleep { seconds: 0.5 } }"},
      {"name query", event(NameQueryEvent{"echo"}), R"pb(name_query { name: "echo" })pb"},
      {"pending calls, packed", event(PendingCallsEvent{{1, 300, 0}}),
       "pending_calls { call_ids: 1 call_ids: 300 call_ids: 0 }"},
      {"finished with its figures", finished,
       "finished { value { int_value: 3 } } total_execution_micros: 1234 max_duration_micros: 0"},
      {"finished without a value", event(FinishedEvent{}), "finished { }"},
      {"error", event(ErrorEvent{ScriptException{"RuntimeError", "Configure may only be sent once"}}),
       R"pb(error { exception { exc_type: "RuntimeError" message: "Configure may only be sent once" } })pb"},
      {"error without an exception", event(ErrorEvent{}), "error { }"},
      {"type check", event(TypeCheckEvent{"d"}), R"pb(type_check { diagnostics: "d" })pb"},
      {"state dump", event(StateDumpEvent{"s"}), R"pb(state_dump { state: "s" })pb"},
      {"ack", event(AckEvent{}), "ack { }"},
      {"fatal", event(FatalEvent{"tool-flow worker failed: x"}), R"pb(fatal { message: "tool-flow worker failed: x" })pb"},
      {"shutdown with a state", event(ShutdownEvent{""}), R"pb(shutdown { state: "" })pb"},
      {"shutdown without", event(ShutdownEvent{}), "shutdown { }"},
  };
}

// Our bytes read by protobuf as the schema says, and protobuf's bytes of the same message read
// back by us as the message we started from.
TEST(ToolFlowCodec, BothWaysAgainstProtobuf) {
  OW_SKIP_WITHOUT_PEER(peer_present(), "python3-protobuf and protoc");
  const auto requests = request_rows();
  const auto events = event_rows();
  std::vector<boost::json::object> lines;
  for (const auto& row : requests)
    lines.push_back({{"message", "WorkerRequest"}, {"hex", base::hex_encode(encode_request(row.message))}});
  for (const auto& row : events)
    lines.push_back({{"message", "WorkerEvent"}, {"hex", base::hex_encode(encode_event(row.message))}});
  const auto answers = ask_peer(lines);
  ASSERT_EQ(answers.size(), lines.size());
  const auto back = [](const boost::json::object& answer) {
    const auto bytes = base::hex_decode(std::string(answer.at("hex").as_string())).value();
    return std::string(bytes.begin(), bytes.end());
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& row = requests[i];
    ASSERT_TRUE(answers[i].contains("text")) << row.name << ": " << boost::json::serialize(answers[i]);
    EXPECT_EQ(answers[i].at("text").as_string(), row.text) << row.name;
    EXPECT_EQ(decode_request(back(answers[i])), row.message) << row.name;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& row = events[i];
    const auto& answer = answers[requests.size() + i];
    ASSERT_TRUE(answer.contains("text")) << row.name << ": " << boost::json::serialize(answer);
    EXPECT_EQ(answer.at("text").as_string(), row.text) << row.name;
    EXPECT_EQ(decode_event(back(answer)), row.message) << row.name;
  }
}

// What protobuf writes that we never do: an empty name reply, fields out of order, a packed
// field written unpacked, a repeated oneof member.
TEST(ToolFlowCodec, ReadsWhatProtobufWrites) {
  OW_SKIP_WITHOUT_PEER(peer_present(), "python3-protobuf and protoc");
  const auto answers = ask_peer({
      {{"message", "WorkerRequest"}, {"text", "name_reply { }"}},
      {{"message", "WorkerRequest"}, {"text", "call_reply { result { value { str_value: \"\" } } }"}},
  });
  ASSERT_EQ(answers.size(), 2u);
  const auto bytes_of = [](const boost::json::object& answer) {
    const auto bytes = base::hex_decode(std::string(answer.at("hex").as_string())).value();
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(decode_request(bytes_of(answers[0])), request(NameReply{}));
  EXPECT_EQ(decode_request(bytes_of(answers[1])), request(CallReply{0, CallOutcome{ScriptValue::of_str("")}}));
}

std::string hex_bytes(std::string_view hex) {
  const auto bytes = base::hex_decode(hex).value();
  return {bytes.begin(), bytes.end()};
}

TEST(ToolFlowCodec, ForeignAndMalformedInput) {
  const struct {
    std::string name;
    std::string hex;
    std::expected<WorkerRequest, CodecError> expected;
  } rows[] = {
      // field 15 (varint 7), field 16 (fixed32), field 17 (a group holding field 1), then a probe
      {"unknown fields are skipped", "7807" "8501" "01020304" "8b01" "0801" "8c01" "5200", request(ProbeRequest{})},
      {"the last oneof member wins", "5200" "0a00", request(SetupRequest{})},
      // call_reply { result { value { big_int { magnitude: 01 00 00 00 00 00 00 00 00 } } } }
      {"the magnitude of 2^64", "2211" "120f" "0a0d" "2a0b" "1209" "01" "0000000000000000",
       request(CallReply{0, CallOutcome{big(false, std::string("\x01\0\0\0\0\0\0\0\0", 9))}})},
      {"a truncated varint", "2202" "08ff", std::unexpected(CodecError{CodecError::Kind::malformed, "truncated varint"})},
      {"a length past its message", "2205" "0801",
       std::unexpected(CodecError{CodecError::Kind::malformed, "length-delimited field runs past its message"})},
      {"field number zero", "0001", std::unexpected(CodecError{CodecError::Kind::malformed, "invalid field number 0"})},
      {"wire type 7", "0f", std::unexpected(CodecError{CodecError::Kind::malformed, "invalid wire type 7"})},
      {"a string that is not UTF-8", "1a03" "0a01ff",
       std::unexpected(CodecError{CodecError::Kind::malformed, "string field 1 is not valid UTF-8"})},
      {"an unterminated group", "8b01", std::unexpected(CodecError{CodecError::Kind::malformed, "unterminated group"})},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_request(hex_bytes(row.hex)), row.expected) << row.name;
}

TEST(ToolFlowCodec, NestingAndBudget) {
  // A list nested `depth` levels deep as a NameReply's value.
  const auto nested = [](int depth) {
    ScriptValue v = ScriptValue::of_int(1);
    for (int i = 0; i < depth; ++i) v = ScriptValue::sequence(ValueKind::list, {std::move(v)});
    return encode_request(request(NameReply{std::move(v)}));
  };
  EXPECT_TRUE(decode_request(nested(kMaxValueNesting)));
  EXPECT_EQ(decode_request(nested(kMaxValueNesting + 1)),
            std::unexpected(CodecError{CodecError::Kind::malformed, "value nesting exceeds 1000 levels"}));

  std::vector<ScriptValue> many(100, ScriptValue::of_str("0123456789"));
  const std::string frame = encode_request(request(NameReply{ScriptValue::sequence(ValueKind::list, many)}));
  const std::uint64_t needed = 101 * sizeof(ScriptValue) + 100 * 10;
  EXPECT_TRUE(decode_request(frame, needed));
  EXPECT_EQ(decode_request(frame, needed - 1), std::unexpected(CodecError{CodecError::Kind::over_budget, {}}));
}

TEST(ToolFlowFraming, LimitsAndEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_frame(fds[1], "abc", 3));
  EXPECT_EQ(write_frame(fds[1], "abcd", 3), std::unexpected(FrameError{FrameError::Kind::too_large, 4, 3}));
  EXPECT_EQ(write_frame(fds[1], "abcd", 3).error().display(), "frame of 4 bytes exceeds maximum of 3 bytes");
  ASSERT_TRUE(write_frame(fds[1], "", 3));
  ASSERT_EQ(::write(fds[1], "\x05\x00\x00\x00" "ab", 6), 6);
  ::close(fds[1]);
  EXPECT_EQ(read_frame(fds[0], 3).value(), std::optional<std::string>("abc"));
  EXPECT_EQ(read_frame(fds[0], 3).value(), std::optional<std::string>(""));
  EXPECT_EQ(read_frame(fds[0], 3).error().display(), "frame of 5 bytes exceeds maximum of 3 bytes");
  ::close(fds[0]);

  const struct {
    std::string bytes;
    std::string error;  // empty: an orderly end
  } ends[] = {{"", ""}, {std::string("\x01\x00", 2), "stream ended mid-frame"}, {std::string("\x02\x00\x00\x00" "a", 5), "stream ended mid-frame"}};
  for (const auto& end : ends) {
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], end.bytes.data(), end.bytes.size()), static_cast<ssize_t>(end.bytes.size()));
    ::close(fds[1]);
    const auto read = read_frame(fds[0], 100);
    if (end.error.empty()) {
      EXPECT_EQ(read.value(), std::optional<std::string>()) << end.bytes.size();
    } else {
      ASSERT_FALSE(read) << end.bytes.size();
      EXPECT_EQ(read.error().display(), end.error);
    }
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace ow::tool_flow::protocol
