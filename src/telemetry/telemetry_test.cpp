// The OTEL_* resolution over given snapshots, the protobuf encoding read back by protoc with
// the trace messages' field numbers, the span names, and the provider posting to a real HTTP
// server on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "httpc/fake_server.hpp"
#include "telemetry/protobuf.hpp"
#include "telemetry/provider.hpp"
#include "telemetry/settings.hpp"

namespace ow::telemetry {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

OtelEnv env_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  OtelEnv env;
  for (auto [k, v] : pairs) env.values.emplace(k, v);
  return env;
}

// protoc's text form of an encoded ExportTraceServiceRequest.
std::string decode(const std::string& body) {
  const fs::path file = fs::temp_directory_path() / ("otlp-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << body;
  const std::string dir = std::string(OW_SOURCE_DIR) + "/src/telemetry/testdata";
  const std::string command = "protoc --proto_path=" + dir + " --decode=otlp.subset.ExportTraceServiceRequest " + dir +
                              "/otlp_trace.proto < " + file.string() + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  fs::remove(file);
  return out;
}

bool have_protoc() { return std::system("protoc --version > /dev/null 2>&1") == 0; }

TEST(TelemetrySettings, ProtocolCandidates) {
  struct Row {
    OtelEnv env;
    Protocol configured;
    Protocol want;
    std::vector<std::string> warnings;
  } rows[] = {
      {env_of({{"OTEL_EXPORTER_OTLP_PROTOCOL", " GRPC "}}), Protocol::http_protobuf, Protocol::grpc, {}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/json"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}),
       Protocol::http_protobuf, Protocol::grpc,
       {"OTEL protocol value 'http/json' is recognized but not supported by Ostrawind; falling through to next candidate"}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", " Thrift "}}), Protocol::grpc, Protocol::grpc,
       {"unrecognized OTEL protocol value 'thrift'; falling through to next candidate"}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}),
       Protocol::grpc, Protocol::http_protobuf, {}},
      {OtelEnv{}, Protocol::grpc, Protocol::grpc, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve_protocol(row.env, row.configured, warnings), row.want);
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST(TelemetrySettings, EndpointCandidates) {
  struct Row {
    OtelEnv env;
    Protocol protocol;
    std::string want;
    std::vector<std::string> warnings;
  } rows[] = {
      {OtelEnv{}, Protocol::http_protobuf, "http://block:4318/v1/traces", {}},
      {OtelEnv{}, Protocol::grpc, "http://block:4318", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}}), Protocol::http_protobuf,
       "http://127.0.0.1:9/v1/traces", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9/base"}}), Protocol::http_protobuf,
       "http://127.0.0.1:9/base/v1/traces", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9/base/"}}), Protocol::http_protobuf,
       "http://127.0.0.1:9/base/v1/traces", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9/base"}}), Protocol::grpc, "http://127.0.0.1:9/base", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", " http://127.0.0.1:9/base "},
               {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://other:1"}}),
       Protocol::http_protobuf, "http://127.0.0.1:9/base", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://user:pw@files.example:21/secret?q=1"}}),
       Protocol::http_protobuf, "http://block:4318/v1/traces",
       {"invalid OTEL traces endpoint: scheme must be http or https, got 'ftp' (endpoint: ftp://files.example:21)"}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "not a url"}}), Protocol::http_protobuf, "http://block:4318/v1/traces",
       {"invalid OTEL endpoint: failed to parse as URL (endpoint: <invalid endpoint>)"}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "unix:/tmp/sock"}}), Protocol::grpc, "unix:/tmp/sock", {}},
      {env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http:///nohost"}}), Protocol::http_protobuf,
       "http://block:4318/v1/traces", {"invalid OTEL endpoint: endpoint must include a host (endpoint: http://)"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve_endpoint(row.env, row.protocol, "http://block:4318", warnings), row.want);
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST(TelemetrySettings, HeadersAndTimeout) {
  const Headers configured = {{"authorization", "configured"}};
  struct HeaderRow {
    OtelEnv env;
    Headers want;
    std::vector<std::string> warnings;
  } header_rows[] = {
      {OtelEnv{}, configured, {}},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "  "}, {"OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = x%20y ,a=2"}}),
       {{"a", "2"}, {"b", "x%20y"}}, {}},
      {env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "=v, ,novalue"}}), {},
       {"OTEL header pair has an empty key; skipping pair", "OTEL header pair has no '=' separator; skipping pair"}},
  };
  for (const HeaderRow& row : header_rows) {
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve_headers(row.env, configured, warnings), row.want);
    EXPECT_EQ(warnings, row.warnings);
  }
  struct TimeoutRow {
    OtelEnv env;
    std::chrono::milliseconds want;
    std::size_t warnings;
  } timeout_rows[] = {
      {OtelEnv{}, 10s, 0},
      {env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}}), 86'400s, 0},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "-5"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}}), 2500ms, 1},
      {env_of({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "1.5"}}), 10s, 1},
  };
  for (const TimeoutRow& row : timeout_rows) {
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve_timeout(row.env, warnings), row.want);
    EXPECT_EQ(warnings.size(), row.warnings);
  }
  std::vector<std::string> warnings;
  resolve_timeout(env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}), warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{"invalid OTEL timeout value '-5'; must be a non-negative integer in "
                                               "milliseconds; falling through to next candidate"});
}

TEST(TelemetrySettings, ServiceName) {
  struct Row {
    std::optional<std::string_view> service;
    std::optional<std::string_view> attributes;
    std::string want;
    std::vector<std::string> warnings;
  } rows[] = {
      {"  svc  ", "service.name=other", "svc", {}},
      {" ", "team=a, service.name=my%20svc", "my svc", {}},
      {std::nullopt, "service.name=a,service.name=b", "b", {}},
      {std::nullopt, "service.name=a,broken", "configured",
       {"OTEL_RESOURCE_ATTRIBUTES contains a pair without '='; discarding entire variable"}},
      {std::nullopt, "service.name=a%2", "configured",
       {"OTEL_RESOURCE_ATTRIBUTES contains malformed percent-encoding; discarding entire variable"}},
      {std::nullopt, "=x", "configured",
       {"OTEL_RESOURCE_ATTRIBUTES contains a pair with an empty key; discarding entire variable"}},
      {std::nullopt, "service.name=%FF", "configured",
       {"OTEL_RESOURCE_ATTRIBUTES contains invalid UTF-8 after percent-decoding; discarding entire variable"}},
      {std::nullopt, "team=a", "configured", {}},
      {std::nullopt, std::nullopt, "configured", {}},
  };
  for (const Row& row : rows) {
    const ServiceName got = resolve_service_name(row.service, row.attributes, "configured");
    EXPECT_EQ(got.name, row.want) << row.attributes.value_or("");
    EXPECT_EQ(got.warnings, row.warnings);
  }
}

TEST(TelemetrySpans, NamesAndTokens) {
  EXPECT_EQ(invoke_agent_span_name(std::nullopt), "invoke_agent");
  EXPECT_EQ(invoke_agent_span_name(""), "invoke_agent");
  EXPECT_EQ(invoke_agent_span_name("reviewer"), "invoke_agent reviewer");
  EXPECT_EQ(chat_span_name("gpt-x"), "chat gpt-x");
  EXPECT_EQ(execute_tool_span_name("shell_exec"), "execute_tool shell_exec");
  EXPECT_EQ(tokens_to_i64(std::nullopt), 0);
  EXPECT_EQ(tokens_to_i64(4'294'967'295u), 4'294'967'295);
}

SpanData sample_span() {
  SpanData span;
  span.trace_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  span.span_id = {0xaa, 0xbb, 0xcc, 0xdd, 0x00, 0x11, 0x22, 0x33};
  span.parent_span_id = SpanId{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  span.name = "chat m-1";
  span.kind = SpanKind::client;
  span.start_unix_nanos = 1'700'000'000'000'000'000ull;
  span.end_unix_nanos = 1'700'000'000'500'000'000ull;
  span.attributes = {{"gen_ai.operation.name", std::string("chat")},
                     {"gen_ai.usage.input_tokens", std::int64_t{4'294'967'295}},
                     {"negative", std::int64_t{-3}},
                     {"ostrawind.operation.cancelled", true}};
  span.status = StatusCode::error;
  return span;
}

TEST(TelemetryProtobuf, ProtocReadsTheRequest) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  const SpanData spans[] = {sample_span()};
  const ResourceAttributes resource = {{"service.name", std::string("ostrawind")}, {"n", std::int64_t{300}}};
  const std::string text = decode(encode_export_request(resource, "1.2.3", spans));
  for (std::string_view want :
       {R"(key: "service.name")", R"(string_value: "ostrawind")", "int_value: 300", R"(name: "ostrawind")",
        R"(version: "1.2.3")", R"(trace_id: "\001\002\003\004\005\006\007\010\t\n\013\014\r\016\017\020")",
        R"(span_id: "\252\273\314\335\000\021\"3")", R"(parent_span_id: "\001\001\001\001\001\001\001\001")",
        R"(name: "chat m-1")", "kind: SPAN_KIND_CLIENT", "start_time_unix_nano: 1700000000000000000",
        "end_time_unix_nano: 1700000000500000000", "int_value: 4294967295", "int_value: -3", "bool_value: true",
        "code: STATUS_CODE_ERROR"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // A root span has no parent field at all.
  SpanData root = sample_span();
  root.parent_span_id.reset();
  root.status = StatusCode::unset;
  const SpanData roots[] = {root};
  const std::string root_text = decode(encode_export_request({}, "", roots));
  EXPECT_EQ(root_text.find("parent_span_id"), std::string::npos) << root_text;
  EXPECT_EQ(root_text.find("STATUS_CODE_ERROR"), std::string::npos);
}

TEST(TelemetryProvider, PostsBatchesWithTheResolvedHeaders) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  httpc::testing::FakeServer collector(
      [](const httpc::testing::Recorded&) { return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Length: 0"})}}}; });
  config::EffectiveTelemetryConfig block;
  block.endpoint = "http://127.0.0.1:" + std::to_string(collector.port());
  block.headers.insert_or_assign("x-configured", "no");
  block.service_name = "configured";
  const OtelEnv env = env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "x-team=t1"}, {"OTEL_SERVICE_NAME", "svc"},
                              {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ci"}});
  std::shared_ptr<TracerProvider> provider = init_telemetry(block, ExecutionMode::exec, "9.9.9", env);
  ASSERT_TRUE(provider);
  provider->on_end(sample_span());
  EXPECT_TRUE(provider->force_flush(10s));
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/traces");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-protobuf");
  EXPECT_EQ(requests[0].header("x-team"), "t1");
  EXPECT_EQ(requests[0].header("x-configured"), "");
  const std::string text = decode(requests[0].body);
  for (std::string_view want : {R"(string_value: "svc")", R"(string_value: "9.9.9")", R"(key: "ostrawind.execution_mode")",
                                R"(string_value: "exec")", R"(key: "deployment.environment")", R"(key: "telemetry.sdk.name")"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_TRUE(provider->shutdown(10s));
  provider->on_end(sample_span());   // after the shutdown: dropped
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST(TelemetryGuard, ShutsDownOnceAndDoesNotWaitForAHungCollector) {
  httpc::testing::FakeServer collector([](const httpc::testing::Recorded&) {
    httpc::testing::Script script;
    script.hold_open = true;
    return script;
  });
  config::EffectiveTelemetryConfig block;
  block.endpoint = "http://127.0.0.1:" + std::to_string(collector.port());
  block.service_name = "s";
  std::shared_ptr<TracerProvider> provider = init_telemetry(block, ExecutionMode::daemon, "1", OtelEnv{});
  ASSERT_TRUE(provider);
  provider->on_end(sample_span());
  Guard guard(provider, 200ms);
  provider.reset();
  guard.shutdown();   // returns after its own wait although the export is still held
  guard.shutdown();   // a second one does nothing
  Guard disabled(nullptr);
  disabled.shutdown();
}

}  // namespace
}  // namespace ow::telemetry
