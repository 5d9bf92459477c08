#include "fenrock/api/api_doc.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

namespace ow::fenrock::api {
namespace {

namespace json = boost::json;

std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

const json::value& doc() {
  static const json::value d = FenrockApiDoc::openapi();
  return d;
}

TEST(FenrockApiDoc, FrameAndPathsInByteOrder) {
  EXPECT_EQ(keys(doc()), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc().at("openapi"), "3.1.0");
  EXPECT_EQ(doc().at("info"),
            json::parse(R"({"title":"Ostrawind Fenrock API","description":"","version":"0.0.0"})"));
  EXPECT_EQ(keys(doc().at("components")), (std::vector<std::string>{"schemas"}));
  const auto paths = keys(doc().at("paths"));
  ASSERT_EQ(paths.size(), 18u);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.front(), "/api/v1/catalog");
  EXPECT_EQ(paths.back(), "/api/v1/version");
  EXPECT_EQ(FenrockApiDoc::openapi(), doc()) << "built afresh, the same each time";
}

TEST(FenrockApiDoc, PathItemsMergeTheirOperationsInMethodOrder) {
  const struct {
    const char* path;
    std::vector<std::string> methods;
    std::vector<std::string> ids;
  } rows[] = {
      {"/api/v1/configurations", {"get", "post"}, {"list_configurations", "create_configuration"}},
      {"/api/v1/configurations/{name}",
       {"get", "put", "delete"},
       {"get_configuration", "update_configuration", "delete_configuration"}},
      {"/api/v1/projects", {"get", "post"}, {"list_projects", "register_project"}},
      {"/api/v1/projects/{id}", {"get", "put", "delete"}, {"get_project", "update_project", "unregister_project"}},
      {"/api/v1/sessions", {"get", "post"}, {"list_sessions", "create_session"}},
      {"/api/v1/sessions/{id}", {"get", "delete"}, {"get_session", "reap_session"}},
      {"/api/v1/sessions/{id}/stop", {"post"}, {"stop_session"}},
  };
  for (const auto& row : rows) {
    const json::value& item = doc().at("paths").at(row.path);
    EXPECT_EQ(keys(item), row.methods) << row.path;
    std::vector<std::string> ids;
    for (const auto& kv : item.as_object()) ids.emplace_back(kv.value().at("operationId").as_string());
    EXPECT_EQ(ids, row.ids) << row.path;
  }
}

TEST(FenrockApiDoc, OperationMembersAndTags) {
  std::set<std::string> ids;
  int fleet = 0, routes = 0;
  for (const auto& path : doc().at("paths").as_object())
    for (const auto& op : path.value().as_object()) {
      const json::object& o = op.value().as_object();
      ids.insert(std::string(o.at("operationId").as_string()));
      const json::array& tags = o.at("tags").as_array();
      if (tags.empty()) ++routes;
      else if (tags == json::array{"api::fleet"}) ++fleet;
      std::vector<std::string> members = keys(op.value());
      const std::vector<std::string> order = {"tags", "summary", "description", "operationId",
                                              "parameters", "requestBody", "responses"};
      auto at = order.begin();
      for (const auto& m : members) {
        at = std::find(at, order.end(), m);
        EXPECT_NE(at, order.end()) << path.key() << " " << m;
      }
      const auto statuses = keys(o.at("responses"));
      EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end())) << o.at("operationId");
    }
  EXPECT_EQ(ids.size(), 26u);
  EXPECT_EQ(routes, 22);
  EXPECT_EQ(fleet, 4);

  const json::value& paths = doc().at("paths");
  for (const char* p : {"/api/v1/health", "/api/v1/projects/{id}/capabilities"})
    EXPECT_FALSE(paths.at(p).at("get").as_object().contains("summary")) << p;
  EXPECT_EQ(paths.at("/api/v1/projects/{id}").at("get").at("parameters"),
            json::parse(R"([{"name":"id","in":"path","description":"Project ID","required":true,)"
                        R"("schema":{"type":"string"}}])"));
  EXPECT_EQ(paths.at("/api/v1/sessions/{id}").at("delete").at("parameters"),
            json::parse(R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])"));
  EXPECT_EQ(paths.at("/api/v1/configurations").at("get").at("responses"),
            json::parse(R"({"200":{"description":"List of configurations","content":{"application/json":)"
                        R"({"schema":{"type":"array","items":{"$ref":"#/components/schemas/ConfigurationResponse"}}}}}})"));
  const json::value& create = paths.at("/api/v1/sessions").at("post");
  EXPECT_EQ(create.at("responses").at("404").at("content"), create.at("responses").at("422").at("content"));
  EXPECT_EQ(create.at("requestBody"),
            json::parse(R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)"
                        R"(CreateSessionRequest"}}},"required":true})"));
  EXPECT_FALSE(paths.at("/api/v1/projects/{id}").at("delete").at("responses").at("204").as_object().contains("content"));
  EXPECT_NE(paths.at("/api/v1/projects").at("post").at("description").as_string().find("(\u2192 409)"),
            std::string::npos);
  EXPECT_EQ(paths.at("/api/v1/sessions/{id}").at("delete").at("summary"),
            "Reap a session: stop the daemon if running, destroy the worktree,\nand delete the session record.");
}

TEST(FenrockApiDoc, FleetOperationsDeclareTheirParametersAndOneAnswer) {
  const struct {
    const char* path;
    std::vector<std::string> names;
    std::vector<bool> required;
    const char* answer;
  } rows[] = {
      {"/api/v1/events", {"after", "expected_epoch"}, {false, false}, "FleetEventsV1"},
      {"/api/v1/catalog", {"page", "snapshot", "snapshot_token"}, {false, false, false}, "FleetCatalogPageV1"},
      {"/api/v1/sessions/{id}/history", {"id", "page", "checkpoint", "next_page"}, {true, false, false, false},
       "FleetHistoryResponseV1"},
      {"/api/v1/sessions/{id}/attachments/{artifact_id}",
       {"id", "artifact_id", "checkpoint", "offset", "length"},
       {true, true, true, false, false},
       "PublicAttachmentChunkV1"},
  };
  for (const auto& row : rows) {
    const json::object& op = doc().at("paths").at(row.path).at("get").as_object();
    std::vector<std::string> names;
    std::vector<bool> required;
    for (const auto& p : op.at("parameters").as_array()) {
      names.emplace_back(p.at("name").as_string());
      required.push_back(p.at("required").as_bool());
      EXPECT_EQ(p.as_object().contains("description"), p.at("in") == "query") << row.path << " " << names.back();
    }
    EXPECT_EQ(names, row.names) << row.path;
    EXPECT_EQ(required, row.required) << row.path;
    EXPECT_EQ(op.at("responses"),
              json::value(json::object{{"200", json::object{{"description", ""},
                                                            {"content", json::object{{"application/json",
                                                                                      json::object{{"schema",
                                                                                                    json::object{{"$ref", "#/components/schemas/" + std::string(row.answer)}}}}}}}}}}))
        << row.path;
  }
  const json::value& attachment = doc().at("paths").at("/api/v1/sessions/{id}/attachments/{artifact_id}").at("get");
  EXPECT_EQ(attachment.at("parameters").at(3).at("schema"),
            json::parse(R"({"type":"integer","format":"int64","minimum":0})"));
  EXPECT_EQ(doc().at("paths").at("/api/v1/catalog").at("get").at("parameters").at(0).at("schema"),
            json::parse(R"({"type":"integer","minimum":0})"));
}

TEST(FenrockApiDoc, ComponentsHoldEveryReferencedSchema) {
  const json::object& schemas = doc().at("components").at("schemas").as_object();
  EXPECT_EQ(schemas.size(), 84u);
  for (const char* name : {"ForbiddenResponse", "ServiceCatalog", "SessionId", "WireModelReasoningCapability",
                           "RequestOptionValueKind", "PromptId"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_FALSE(schemas.contains("ServiceEntry"));
  const json::object& detail = schemas.at("ConfigurationDetailResponse").as_object();
  EXPECT_EQ(detail.at("required"), json::parse(R"(["name","config_format","created_at","updated_at",)"
                                               R"("bound_project_count","has_pre_run_script","config_content"])"));
  const json::object& session = schemas.at("SessionResponse").at("properties").as_object();
  EXPECT_EQ(session.at("daemon_pid"),
            json::parse(R"({"type":["integer","null"],"format":"int32","description":"OS PID of the daemon )"
                        R"(process, if known.","minimum":0})"));
  EXPECT_EQ(schemas.at("ConfigurationUnavailableResponse"),
            json::parse(R"({"type":"object","required":["code","message"],"properties":{"code":{"type":"string"},)"
                        R"("message":{"type":"string"}}})"));
  EXPECT_FALSE(schemas.at("UpdateConfigurationRequest").as_object().contains("required"));
}

}  // namespace
}  // namespace ow::fenrock::api
