// Schema snapshots: JSON Schema 2020-12 documents and OpenAPI components, compared as text.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/sample_records.hpp"
#include "base/record/schema.hpp"

namespace ow::rl::sample {
namespace {

std::string json_schema_of(const TypeOps& t, Contract c = Contract::read) {
  return schema_text(json_schema_document(t, {}, c), false);
}
std::string openapi_of(std::initializer_list<const TypeOps*> roots) {
  return schema_text(openapi_components(std::span<const TypeOps* const>(roots.begin(), roots.size())), false);
}

TEST(RecordSchema, Snapshots) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"ThinkingRunDuration json schema", json_schema_of(ops_of<ThinkingRunDuration>()),
       R"({"type":"object","properties":{"first_block_index":{"type":"integer","format":"uint32","minimum":0},)"
           R"("duration_ms":{"type":"integer","format":"uint64","minimum":0,"description":"Wall time in millisecon)"
           R"(ds."}},"required":["first_block_index","duration_ms"],"description":"How long one run of thinking bl)"
           R"(ocks took.","title":"ThinkingRunDuration","$schema":"https://json-schema.org/draft/2020-12/schema"})"},
      {"ThinkingRunDuration openapi", openapi_of({&ops_of<ThinkingRunDuration>()}),
       R"({"schemas":{"ThinkingRunDuration":{"type":"object","description":"How long one run of thinking block)"
           R"(s took.","required":["first_block_index","duration_ms"],"properties":{"duration_ms":{"type":"integer)"
           R"(","format":"int64","description":"Wall time in milliseconds.","minimum":0},"first_block_index":{"typ)"
           R"(e":"integer","format":"int32","minimum":0}}}}})"},
      {"Policies json schema", json_schema_of(ops_of<Policies>()),
       R"({"type":"object","properties":{"id":{"type":"string"},"note":{"type":["string","null"]},"exit_code":)"
           R"({"type":["integer","null"],"format":"int32"},"non_interactive":{"type":"boolean"},"max_denials":{"ty)"
           R"(pe":"integer","format":"uint32","minimum":0,"default":3},"surfaces":{"type":"array","items":{"type":)"
           R"("string"}},"metadata":{},"kind":{"$ref":"#/$defs/UserKind"},"emitted_at":{"type":"string","format":")"
           R"(date-time","default":"1970-01-01T00:00:00Z"},"outcome":{"$ref":"#/$defs/TurnOutcome","default":"comp)"
           R"(leted"}},"required":["id"],"title":"Policies","$schema":"https://json-schema.org/draft/2020-12/schem)"
           R"(a","$defs":{"UserKind":{"type":"string","enum":["human","harness"],"description":"Who wrote a user m)"
           R"(essage."},"TurnOutcome":{"type":"string","description":"How a main-session turn ended.","examples":[)"
           R"("completed","cancelled","errored"]}}})"},
      {"Policies openapi", openapi_of({&ops_of<Policies>()}),
       R"({"schemas":{"Policies":{"type":"object","required":["id"],"properties":{"emitted_at":{"type":"string)"
           R"(","format":"date-time"},"exit_code":{"type":["integer","null"],"format":"int32"},"id":{"type":"strin)"
           R"(g"},"kind":{"$ref":"#/components/schemas/UserKind"},"max_denials":{"type":"integer","format":"int32")"
           R"(,"minimum":0},"metadata":{},"non_interactive":{"type":"boolean"},"note":{"type":["string","null"]},")"
           R"(outcome":{"$ref":"#/components/schemas/TurnOutcome"},"surfaces":{"type":"array","items":{"type":"str)"
           R"(ing"}}}},"TurnOutcome":{"type":"string","description":"How a main-session turn ended. Known values ()"
           R"(open set; other strings are forward-compatible): completed, cancelled, errored."},"UserKind":{"type")"
           R"(:"string","description":"Who wrote a user message.","enum":["human","harness"]}}})"},
      {"Event json schema", json_schema_of(ops_of<Event>()),
       R"({"oneOf":[{"type":"object","properties":{"type":{"type":"string","const":"reload_queued"}},"required)"
           R"(":["type"],"description":"A reload was accepted."},{"type":"object","properties":{"name":{"type":"st)"
           R"(ring"},"port":{"type":"integer","format":"uint16","minimum":0},"type":{"type":"string","const":"plug)"
           R"(in_registered"}},"required":["type","name","port"]},{"type":"object","properties":{"notifications":{)"
           R"("type":"array","items":{"type":"string"}},"emitted_at":{"type":"string","format":"date-time","defaul)"
           R"(t":"1970-01-01T00:00:00Z"},"type":{"type":"string","const":"notification"}},"required":["type","noti)"
           R"(fications"]},{"type":"object","properties":{"type":{"type":"string","const":"unknown"}},"required":[)"
           R"("type"]}],"title":"Event","$schema":"https://json-schema.org/draft/2020-12/schema"})"},
      {"Event openapi", openapi_of({&ops_of<Event>()}),
       R"({"schemas":{"Event":{"oneOf":[{"type":"object","description":"A reload was accepted.","required":["t)"
           R"(ype"],"properties":{"type":{"type":"string","enum":["reload_queued"]}}},{"type":"object","required":)"
           R"(["name","port","type"],"properties":{"name":{"type":"string"},"port":{"type":"integer","format":"int)"
           R"(32","minimum":0},"type":{"type":"string","enum":["plugin_registered"]}}},{"type":"object","required")"
           R"(:["notifications","type"],"properties":{"emitted_at":{"type":"string","format":"date-time"},"notific)"
           R"(ations":{"type":"array","items":{"type":"string"}},"type":{"type":"string","enum":["notification"]}})"
           R"(},{"type":"object","required":["type"],"properties":{"type":{"type":"string","enum":["unknown"]}}}]})"
           R"(}})"},
      {"Decision json schema", json_schema_of(ops_of<Decision>()),
       R"({"type":"object","additionalProperties":false,"properties":{"explanation":{"type":"string"},"user_pe)"
           R"(rmissiveness_level":{"type":["string","null"]},"priority":{"type":"integer","format":"uint32","minim)"
           R"(um":0,"default":0}},"required":["explanation"],"title":"Decision","$schema":"https://json-schema.org)"
           R"(/draft/2020-12/schema"})"},
      {"Decision openapi", openapi_of({&ops_of<Decision>()}),
       R"({"schemas":{"Decision":{"type":"object","required":["explanation"],"properties":{"explanation":{"typ)"
           R"(e":"string"},"priority":{"type":"integer","format":"int32","minimum":0},"user_permissiveness_level":)"
           R"({"type":["string","null"]}},"additionalProperties":false}}})"},
      {"Monitor json schema", json_schema_of(ops_of<Monitor>()),
       R"({"oneOf":[{"type":"object","additionalProperties":false,"properties":{"kind":{"type":"string","const)"
           R"(":"standard"}},"required":["kind"]},{"type":"object","additionalProperties":false,"properties":{"cla)"
           R"(ssifier_rules":{"type":"array","items":{"type":"string"}},"kind":{"type":"string","const":"classifie)"
           R"(r"}},"required":["kind","classifier_rules"]}],"title":"Monitor","$schema":"https://json-schema.org/d)"
           R"(raft/2020-12/schema"})"},
      {"Monitor openapi", openapi_of({&ops_of<Monitor>()}),
       R"({"schemas":{"Monitor":{"oneOf":[{"type":"object","required":["kind"],"properties":{"kind":{"type":"s)"
           R"(tring","enum":["standard"]}},"additionalProperties":false},{"type":"object","required":["classifier_)"
           R"(rules","kind"],"properties":{"classifier_rules":{"type":"array","items":{"type":"string"}},"kind":{")"
           R"(type":"string","enum":["classifier"]}},"additionalProperties":false}]}}})"},
      {"ToolError json schema", json_schema_of(ops_of<ToolError>()),
       R"({"oneOf":[{"type":"string","const":"file_not_found"},{"type":"object","properties":{"unavailable":{")"
           R"(type":"object","properties":{"reason":{"type":"string"}},"required":["reason"]}},"required":["unavai)"
           R"(lable"],"additionalProperties":false},{"type":"object","properties":{"slow":{"$ref":"#/$defs/Thinkin)"
           R"(gRunDuration"}},"required":["slow"],"additionalProperties":false}],"title":"ToolError","$schema":"ht)"
           R"(tps://json-schema.org/draft/2020-12/schema","$defs":{"ThinkingRunDuration":{"type":"object","propert)"
           R"(ies":{"first_block_index":{"type":"integer","format":"uint32","minimum":0},"duration_ms":{"type":"in)"
           R"(teger","format":"uint64","minimum":0,"description":"Wall time in milliseconds."}},"required":["first)"
           R"(_block_index","duration_ms"],"description":"How long one run of thinking blocks took."}}})"},
      {"ToolError openapi", openapi_of({&ops_of<ToolError>()}),
       R"({"schemas":{"ThinkingRunDuration":{"type":"object","description":"How long one run of thinking block)"
           R"(s took.","required":["first_block_index","duration_ms"],"properties":{"duration_ms":{"type":"integer)"
           R"(","format":"int64","description":"Wall time in milliseconds.","minimum":0},"first_block_index":{"typ)"
           R"(e":"integer","format":"int32","minimum":0}}},"ToolError":{"oneOf":[{"type":"string","enum":["file_no)"
           R"(t_found"]},{"type":"object","required":["unavailable"],"properties":{"unavailable":{"type":"object",)"
           R"("required":["reason"],"properties":{"reason":{"type":"string"}}}}},{"type":"object","required":["slo)"
           R"(w"],"properties":{"slow":{"$ref":"#/components/schemas/ThinkingRunDuration"}}}]}}})"},
      {"RiskTolerant json schema", json_schema_of(ops_of<RiskTolerant>()),
       R"({"anyOf":[{"$ref":"#/$defs/RiskLevel"},{"type":"string"}],"description":"A known level, or any other)"
           R"( text kept verbatim.","title":"RiskTolerant","$schema":"https://json-schema.org/draft/2020-12/schema)"
           R"(","$defs":{"RiskLevel":{"oneOf":[{"type":"string","enum":["medium","high"]},{"type":"string","const")"
           R"(:"low","description":"Read-only."}]}}})"},
      {"RiskTolerant openapi", openapi_of({&ops_of<RiskTolerant>()}),
       R"({"schemas":{"RiskLevel":{"type":"string","enum":["low","medium","high"]},"RiskTolerant":{"oneOf":[{")"
           R"($ref":"#/components/schemas/RiskLevel"},{"type":"string"}],"description":"A known level, or any othe)"
           R"(r text kept verbatim."}}})"},
      {"DaemonEvent json schema", json_schema_of(ops_of<DaemonEvent>()),
       R"({"oneOf":[{"type":"object","properties":{"session":{"type":"string"},"reason":{"$ref":"#/$defs/Failu)"
           R"(reReason"},"type":{"type":"string","const":"turn_failed"}},"required":["type","session","reason"]},{)"
           R"("type":"object","properties":{"text":{"type":"string"},"numbers":{"type":"array","items":{"type":"in)"
           R"(teger","format":"uint64","minimum":0}},"type":{"type":"string","const":"big"}},"required":["type","t)"
           R"(ext","numbers"]}],"title":"DaemonEvent","$schema":"https://json-schema.org/draft/2020-12/schema","$d)"
           R"(efs":{"FailureReason":{"oneOf":[{"type":"object","properties":{"message":{"type":"string"},"type":{")"
           R"(type":"string","const":"provider"}},"required":["type","message"]},{"type":"object","properties":{"a)"
           R"(fter_ms":{"type":"integer","format":"uint64","minimum":0},"type":{"type":"string","const":"timeout"})"
           R"(},"required":["type","after_ms"]},{"type":"object","properties":{"type":{"type":"string","const":"ca)"
           R"(nceled"}},"required":["type"]}]}}})"},
      {"DaemonEvent openapi", openapi_of({&ops_of<DaemonEvent>()}),
       R"({"schemas":{"DaemonEvent":{"oneOf":[{"type":"object","required":["session","reason","type"],"propert)"
           R"(ies":{"reason":{"$ref":"#/components/schemas/FailureReason"},"session":{"type":"string"},"type":{"ty)"
           R"(pe":"string","enum":["turn_failed"]}}},{"type":"object","required":["text","numbers","type"],"proper)"
           R"(ties":{"numbers":{"type":"array","items":{"type":"integer","format":"int64","minimum":0}},"text":{"t)"
           R"(ype":"string"},"type":{"type":"string","enum":["big"]}}}]},"FailureReason":{"oneOf":[{"type":"object)"
           R"(","required":["message","type"],"properties":{"message":{"type":"string"},"type":{"type":"string","e)"
           R"(num":["provider"]}}},{"type":"object","required":["after_ms","type"],"properties":{"after_ms":{"type)"
           R"(":"integer","format":"int64","minimum":0},"type":{"type":"string","enum":["timeout"]}}},{"type":"obj)"
           R"(ect","required":["type"],"properties":{"type":{"type":"string","enum":["canceled"]}}}]}}})"},
      {"MonitorRequest json schema", json_schema_of(ops_of<MonitorRequest>()),
       R"({"allOf":[{"$ref":"#/$defs/Monitor"},{"type":"object","properties":{"operation_context":{"type":"str)"
           R"(ing"}},"required":["operation_context"]}],"title":"MonitorRequest","$schema":"https://json-schema.or)"
           R"(g/draft/2020-12/schema","$defs":{"Monitor":{"oneOf":[{"type":"object","additionalProperties":false,")"
           R"(properties":{"kind":{"type":"string","const":"standard"}},"required":["kind"]},{"type":"object","add)"
           R"(itionalProperties":false,"properties":{"classifier_rules":{"type":"array","items":{"type":"string"}})"
           R"(,"kind":{"type":"string","const":"classifier"}},"required":["kind","classifier_rules"]}]}}})"},
      {"MonitorRequest openapi", openapi_of({&ops_of<MonitorRequest>()}),
       R"({"schemas":{"Monitor":{"oneOf":[{"type":"object","required":["kind"],"properties":{"kind":{"type":"s)"
           R"(tring","enum":["standard"]}},"additionalProperties":false},{"type":"object","required":["classifier_)"
           R"(rules","kind"],"properties":{"classifier_rules":{"type":"array","items":{"type":"string"}},"kind":{")"
           R"(type":"string","enum":["classifier"]}},"additionalProperties":false}]},"MonitorRequest":{"allOf":[{")"
           R"($ref":"#/components/schemas/Monitor"},{"type":"object","required":["operation_context"],"properties")"
           R"(:{"operation_context":{"type":"string"}}}]}}})"},
      {"Everything json schema", json_schema_of(ops_of<Everything>()),
       R"({"type":"object","properties":{"data":{"type":"string"},"at":{"type":"string","format":"date-time"},)"
           R"("ts":{"type":"string","format":"date-time"},"event":{},"providers":{"type":"object","additionalPrope)"
           R"(rties":{"type":"integer","format":"uint32","minimum":0}},"weights":{"type":"object","additionalPrope)"
           R"(rties":{"type":"number","format":"double"}},"project_path":{"type":"string"},"input":{"description":)"
           R"("Any JSON."},"threshold":{"type":"number","format":"float"},"retry":{"type":"integer","format":"int6)"
           R"(4"},"version":{"type":"integer","format":"uint8","minimum":0,"maximum":255},"count":{"type":"integer)"
           R"(","format":"uint","minimum":0},"big":{"anyOf":[{"$ref":"#/$defs/Big"},{"type":"null"}]}},"required":)"
           R"(["data","at","ts","event","providers","weights","project_path","input","threshold","retry","version")"
           R"(,"count"],"title":"Everything","$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"Bi)"
           R"(g":{"type":"object","properties":{"text":{"type":"string"},"numbers":{"type":"array","items":{"type")"
           R"(:"integer","format":"uint64","minimum":0}}},"required":["text","numbers"]}}})"},
      {"Everything openapi", openapi_of({&ops_of<Everything>()}),
       R"({"schemas":{"Big":{"type":"object","required":["text","numbers"],"properties":{"numbers":{"type":"ar)"
           R"(ray","items":{"type":"integer","format":"int64","minimum":0}},"text":{"type":"string"}}},"Everything)"
           R"(":{"type":"object","required":["data","at","ts","event","providers","weights","project_path","input")"
           R"(,"threshold","retry","version","count"],"properties":{"at":{"type":"string","format":"date-time"},"b)"
           R"(ig":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Big"}]},"count":{"type":"integer","minim)"
           R"(um":0},"data":{"type":"string","format":"binary"},"event":{},"input":{"description":"Any JSON."},"pr)"
           R"(oject_path":{"type":"string"},"providers":{"type":"object","additionalProperties":{"type":"integer",)"
           R"("format":"int32","minimum":0}},"retry":{"type":"integer","format":"int64"},"threshold":{"type":"numb)"
           R"(er","format":"float"},"ts":{"type":"string","format":"date-time"},"version":{"type":"integer","forma)"
           R"(t":"int32","minimum":0},"weights":{"type":"object","additionalProperties":{"type":"number","format":)"
           R"("double"}}}}}})"},
      {"Policies write", json_schema_of(ops_of<Policies>(), Contract::write),
       R"({"type":"object","properties":{"id":{"type":"string"},"note":{"type":["string","null"]},"exit_code":)"
           R"({"type":["integer","null"],"format":"int32"},"non_interactive":{"type":"boolean"},"max_denials":{"ty)"
           R"(pe":"integer","format":"uint32","minimum":0,"default":3},"surfaces":{"type":"array","items":{"type":)"
           R"("string"}},"metadata":{},"kind":{"$ref":"#/$defs/UserKind"},"emitted_at":{"type":"string","format":")"
           R"(date-time","default":"1970-01-01T00:00:00Z"},"outcome":{"$ref":"#/$defs/TurnOutcome","default":"comp)"
           R"(leted"}},"required":["id","exit_code","max_denials","emitted_at","outcome"],"title":"Policies","$schema":"https:)"
           R"(//json-schema.org/draft/2020-12/schema","$defs":{"UserKind":{"type":"string","enum":["human","harnes)"
           R"(s"],"description":"Who wrote a user message."},"TurnOutcome":{"type":"string","description":"How a m)"
           R"(ain-session turn ended.","examples":["completed","cancelled","errored"]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Which members `required` lists: the reader's view by default; the JSON Schema write contract
// adds every member that is always written (defaulted ones and optionals written as null).
// OpenAPI components describe what the reader requires whatever the contract.
TEST(RecordSchema, RequiredByDialectAndContract) {
  struct Case {
    Dialect dialect;
    Contract contract;
    const char* want;
  };
  const Case cases[] = {
      {Dialect::json_schema, Contract::read, R"(["id"])"},
      {Dialect::json_schema, Contract::write, R"(["id","exit_code","max_denials","emitted_at","outcome"])"},
      {Dialect::openapi, Contract::read, R"(["id"])"},
      {Dialect::openapi, Contract::write, R"(["id"])"},
  };
  for (const auto& c : cases) {
    SchemaGen g(c.dialect, c.contract);
    auto s = ops_of<Policies>().schema(g);
    EXPECT_EQ(schema_text(s.at("required"), false), c.want)
        << (c.dialect == Dialect::openapi ? "openapi " : "json schema ")
        << (c.contract == Contract::read ? "read" : "write");
  }
  // A declared default of "absent" is no schema default, and leaves `required` as the optional had it.
  const Case hook_cases[] = {
      {Dialect::json_schema, Contract::read, R"(["hook_name","exit_code"])"},
      {Dialect::json_schema, Contract::write, R"(["hook_name","exit_code","code"])"},
      {Dialect::openapi, Contract::read, R"(["hook_name","exit_code"])"},
  };
  for (const auto& c : hook_cases) {
    SchemaGen g(c.dialect, c.contract);
    auto s = ops_of<HookBlock>().schema(g);
    EXPECT_EQ(schema_text(s.at("required"), false), c.want);
    EXPECT_FALSE(s.at("properties").at("detail").as_object().contains("default"));
    EXPECT_FALSE(s.at("properties").at("code").as_object().contains("default"));
  }
  // The same holds for the members of a union kind.
  SchemaGen write(Dialect::json_schema, Contract::write);
  auto event = ops_of<Event>().schema(write);
  EXPECT_EQ(schema_text(event.at("oneOf").at(2).at("required"), false), R"(["type","notifications","emitted_at"])");
}

// A documented kind with fields carries its description on the outer object and, in OpenAPI,
// on the inner object of its fields too; a documented kind without fields on its string schema.
TEST(RecordSchema, ExternallyTaggedDescriptions) {
  EXPECT_EQ(openapi_of({&ops_of<HostError>()}),
            R"({"schemas":{"HostError":{"oneOf":[)"
            R"({"type":"string","enum":["denied"]},)"
            R"({"type":"string","description":"The request timed out.","enum":["timeout"]},)"
            R"({"type":"object","description":"Transport failure (connection\nrefused, DNS, TLS).",)"
            R"("required":["network_error"],"properties":{"network_error":{"type":"object",)"
            R"("description":"Transport failure (connection\nrefused, DNS, TLS).","required":["message"],)"
            R"("properties":{"message":{"type":"string"}}}}},)"
            R"({"type":"object","required":["http_status"],"properties":{"http_status":{"type":"object",)"
            R"("required":["status"],"properties":{"status":{"type":"integer","format":"int32","minimum":0}}}}})"
            R"(]}}})");
  EXPECT_EQ(json_schema_of(ops_of<HostError>()),
            R"({"oneOf":[)"
            R"({"type":"string","const":"denied"},)"
            R"({"type":"string","const":"timeout","description":"The request timed out."},)"
            R"({"type":"object","properties":{"network_error":{"type":"object","properties":{"message":)"
            R"({"type":"string"}},"required":["message"]}},"required":["network_error"],)"
            R"("additionalProperties":false,"description":"Transport failure (connection\nrefused, DNS, TLS)."},)"
            R"({"type":"object","properties":{"http_status":{"type":"object","properties":{"status":)"
            R"({"type":"integer","format":"uint16","minimum":0}},"required":["status"]}},"required":["http_status"],)"
            R"("additionalProperties":false}],"title":"HostError","$schema":"https://json-schema.org/draft/2020-12/schema"})");
}

TEST(RecordSchema, PrettyDocument) {
  EXPECT_EQ(schema_text(json_schema_document(ops_of<Decision>(), "Decision rules")),
            R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "explanation": {
      "type": "string"
    },
    "user_permissiveness_level": {
      "type": [
        "string",
        "null"
      ]
    },
    "priority": {
      "type": "integer",
      "format": "uint32",
      "minimum": 0,
      "default": 0
    }
  },
  "required": [
    "explanation"
  ],
  "title": "Decision rules",
  "$schema": "https://json-schema.org/draft/2020-12/schema"
})");
}

TEST(RecordSchema, ComponentsRegisterWhatTheyReferTo) {
  auto c = openapi_components(std::array{&ops_of<DaemonEvent>(), &ops_of<Event>()});
  std::vector<std::string> names;
  for (const auto& kv : c.at("schemas").as_object()) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"DaemonEvent", "Event", "FailureReason"}));
}

}  // namespace
}  // namespace ow::rl::sample
