#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::core::wire_bodies_test {
namespace {

using Rt = std::function<std::string(std::string_view)>;

template <class T>
Rt rt() {
  return [](std::string_view in) -> std::string {
    auto v = rl::try_from_json<T>(in);
    if (!v) return "error: " + v.error().message;
    return rl::to_json(*v);
  };
}

struct Row {
  std::string name;
  Rt read_write;
  std::string in, out;
};

TEST(WireBodies, ReadWriteTable) {
  const std::string big64(100, 'k');
  const std::string accented(70, 'x');
  std::string multibyte;
  for (int i = 0; i < 70; ++i) multibyte += "\xc3\xa9";
  std::string multibyte64;
  for (int i = 0; i < 64; ++i) multibyte64 += "\xc3\xa9";
  const std::vector<Row> rows = {
      {"error body plain", rt<ErrorBody>(), R"({"message":"m","code":"c","extra":1})", R"({"code":"c","message":"m"})"},
      {"error body retry null", rt<ErrorBody>(), R"({"code":"c","message":"m","retry_after_seconds":null})",
       R"({"code":"c","message":"m"})"},
      {"error body retry", rt<ErrorBody>(), R"({"code":"suppression_window","message":"m","retry_after_seconds":7})",
       R"({"code":"suppression_window","message":"m","retry_after_seconds":7})"},
      {"error body missing message", rt<ErrorBody>(), R"({"code":"c"})", "error: missing field `message`"},
      {"terminate ok", rt<TerminateResponse>(), R"({"status":"terminating"})", R"({"status":"terminating"})"},
      {"terminate draining", rt<TerminateResponse>(), R"({"status":"draining"})",
       "error: unknown variant `draining`, expected `terminating`"},
      // permission monitor
      {"standard", rt<PermissionMonitor>(), R"({"type":"standard"})", R"({"type":"standard"})"},
      {"autonomous defaults", rt<PermissionMonitor>(), R"({"type":"autonomous"})",
       R"({"type":"autonomous","max_consecutive_denials":3})"},
      {"autonomous zero and nulls", rt<PermissionMonitor>(),
       R"({"max_consecutive_denials":0,"classifier_rules":null,"classifier_model":null,"type":"autonomous"})",
       R"({"type":"autonomous","max_consecutive_denials":0})"},
      {"autonomous full", rt<PermissionMonitor>(),
       R"({"type":"autonomous","classifier_model":{"group":"fast"},"classifier_rules":"be careful","max_consecutive_denials":5})",
       R"({"type":"autonomous","classifier_model":{"group":"fast"},"classifier_rules":"be careful","max_consecutive_denials":5})"},
      {"denials null", rt<PermissionMonitor>(), R"({"type":"autonomous","max_consecutive_denials":null})",
       "error: invalid type: null, expected u32"},
      {"denials negative", rt<PermissionMonitor>(), R"({"type":"autonomous","max_consecutive_denials":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"denials too big", rt<PermissionMonitor>(), R"({"type":"autonomous","max_consecutive_denials":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"standard with rules", rt<PermissionMonitor>(), R"({"type":"standard","classifier_rules":"x"})",
       "error: unknown field `classifier_rules`, there are no fields"},
      {"autonomous unknown key", rt<PermissionMonitor>(), R"({"type":"autonomous","x":1})",
       "error: unknown field `x`, expected one of `classifier_model`, `classifier_rules`, `max_consecutive_denials`"},
      {"capitalised tag", rt<PermissionMonitor>(), R"({"type":"Standard"})",
       "error: unknown variant `Standard`, expected one of `standard`, `bypass`, `bypass_plus`, `autonomous`"},
      {"bare string", rt<PermissionMonitor>(), R"("standard")",
       "error: invalid type: string \"standard\", expected internally tagged enum PermissionMonitorWire"},
      {"request", rt<PermissionMonitorRequest>(), R"({"mode":"bypass_plus"})", R"({"mode":"bypass_plus"})"},
      {"request with rules", rt<PermissionMonitorRequest>(), R"({"mode":"autonomous","classifier_rules":"x"})",
       "error: unknown field `classifier_rules`, expected `mode`"},
      {"response minimal", rt<PermissionMonitorResponse>(),
       R"({"monitor":{"type":"bypass"},"config_default":{"type":"standard"},"configured_autonomous":null,"zzz":1})",
       R"({"monitor":{"type":"bypass"},"config_default":{"type":"standard"}})"},
      {"response cursor", rt<PermissionMonitorResponse>(),
       R"({"monitor":{"type":"bypass"},"config_default":{"type":"standard"},"resulting_cursor":"12","target_revision":"12"})",
       R"({"monitor":{"type":"bypass"},"config_default":{"type":"standard"},"resulting_cursor":"12","target_revision":"12"})"},
      {"response missing default", rt<PermissionMonitorResponse>(), R"({"monitor":{"type":"bypass"}})",
       "error: missing field `config_default`"},
      // classifier model selection
      {"group", rt<ClassifierModelSelection>(), R"({"group":"fast"})", R"({"group":"fast"})"},
      {"locator", rt<ClassifierModelSelection>(), R"({"provider_name":"m","provider":"p"})",
       R"({"provider":"p","provider_name":"m"})"},
      {"provider only", rt<ClassifierModelSelection>(), R"({"provider":"p"})",
       "error: classifier_model selection requires either provider and provider_name or group"},
      {"empty", rt<ClassifierModelSelection>(), R"({})",
       "error: classifier_model selection requires either provider and provider_name or group"},
      {"both", rt<ClassifierModelSelection>(), R"({"group":"g","provider":"p","zz":1})",
       "error: classifier_model selection must be either a locator (provider and provider_name) or a group (group), not both"},
      {"locator plus other", rt<ClassifierModelSelection>(), R"({"provider":"p","provider_name":"m","x":1})",
       "error: classifier_model selection carries unknown fields alongside a known shape"},
      {"unknown plus other", rt<ClassifierModelSelection>(), R"({"unknown":"a","x":1})",
       "error: classifier_model selection carries unknown fields alongside a known shape"},
      {"novel shape", rt<ClassifierModelSelection>(), R"({"route":{"a":1},"b":2})", R"({"unknown":"route"})"},
      {"unknown round trip", rt<ClassifierModelSelection>(), R"({"unknown":"route"})", R"({"unknown":"route"})"},
      {"long key cut", rt<ClassifierModelSelection>(), "{\"" + big64 + "\":0}",
       R"({"unknown":")" + std::string(64, 'k') + "\"}"},
      {"multibyte key cut", rt<ClassifierModelSelection>(), "{\"" + multibyte + "\":0}",
       R"({"unknown":")" + multibyte64 + "\"}"},
      {"duplicate provider", rt<ClassifierModelSelection>(), R"({"provider":"a","provider":"b","provider_name":"m"})",
       "error: duplicate field `provider`"},
      {"not an object", rt<ClassifierModelSelection>(), R"("fast")",
       "error: invalid type: string \"fast\", expected classifier model selection"},
      // tolerant levels
      {"tolerant known", rt<ClassifierRiskLevelTolerantV1>(), R"("high")", R"("high")"},
      {"tolerant unknown", rt<ClassifierRiskLevelTolerantV1>(), R"("High")", R"("High")"},
      {"tolerant number", rt<ClassifierRiskLevelTolerantV1>(), R"(2)",
       "error: data did not match any variant of untagged enum ClassifierRiskLevelTolerantV1"},
      {"tolerant permissiveness unknown value", rt<ClassifierPermissivenessLevelTolerantV1>(), R"("unknown")",
       R"("unknown")"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  auto known = rl::from_json<ClassifierPermissivenessLevelTolerantV1>(R"("unknown")");
  EXPECT_EQ(known.v.index(), 0u);
}

TEST(WireBodies, GroupNameRefusalRefusesSelection) {
  EXPECT_FALSE(rl::try_from_json<ClassifierModelSelection>(R"({"group":""})"));
}

TEST(WireBodies, SuppressionRetryAfter) {
  using namespace std::chrono_literals;
  EXPECT_EQ(suppression_retry_after_seconds(400ms), 1u);
  EXPECT_EQ(suppression_retry_after_seconds(7900ms), 7u);
  EXPECT_EQ(suppression_retry_after_seconds(0ms), std::nullopt);
  EXPECT_EQ(suppression_retry_after_seconds(-5ms), std::nullopt);
}

TEST(WireBodies, HealthResponse) {
  SessionRecord rec;
  rec.session_id = *SessionId::parse("0k3a9z-amber");
  rec.pid = 42;
  rec.port = 8080;
  rec.project_path = "/proj";
  rec.model = "secret-model";
  rec.credential_file_path = "/cred.json";
  rec.session_title = "title";
  auto h = HealthResponse::from_session_with_title(rec, rl::Timestamp::from_unix_millis(1000), "new");
  const std::string json = rl::to_json(h);
  EXPECT_NE(json.find(R"("process_start_token":null)"), std::string::npos);
  EXPECT_EQ(json.find("cred"), std::string::npos);
  EXPECT_EQ(json.find("secret-model"), std::string::npos);
  EXPECT_NE(json.find(R"("session_title":"new")"), std::string::npos);
  EXPECT_EQ(rl::from_json<HealthResponse>(json), h);

  EXPECT_EQ(UnauthorizedResponse::make("").code, "unauthorized");
  EXPECT_EQ(rl::to_json(UnauthorizedResponse::make("")), R"({"code":"unauthorized","message":""})");

  const rl::TypeOps* roots[] = {&rl::ops_of<HealthResponse>()};
  auto doc = rl::openapi_components(roots);
  const auto& schema = doc.at("schemas").at("HealthResponse").as_object();
  std::vector<std::string> props;
  for (const auto& p : schema.at("properties").as_object()) props.emplace_back(p.key());
  EXPECT_EQ(props, (std::vector<std::string>{"last_heartbeat_at", "parent_session_id", "pid", "port",
                                             "process_start_token", "project_path", "session_id", "session_title",
                                             "started_at"}));
  EXPECT_EQ(boost::json::serialize(schema.at("required")),
            R"(["session_id","pid","port","project_path","parent_session_id","started_at","last_heartbeat_at"])");
}

TEST(WireBodies, MonitorSchema) {
  const rl::TypeOps* roots[] = {&rl::ops_of<PermissionMonitorResponse>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"PermissionMonitor", "ClassifierModelSelection", "ModelLocator", "ClassifierGroupRef",
                           "UnknownClassifierRef", "RevisionString", "ModelGroupName"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(rl::schema_text(schemas.at("PermissionMonitor").at("oneOf").as_array()[3], false),
            R"({"type":"object","required":["type"],"properties":{"classifier_model":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/ClassifierModelSelection"}]},"classifier_rules":{"type":["string","null"]},)"
            R"("max_consecutive_denials":{"type":"integer","format":"int32","minimum":0},)"
            R"("type":{"type":"string","enum":["autonomous"]}},"additionalProperties":false})");
}

}  // namespace
}  // namespace ow::core::wire_bodies_test
