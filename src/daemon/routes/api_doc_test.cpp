// The API description: the daemon's document checked by an independent python3 script that
// holds its own copy of the route table, and the merge of a route's description slot.
#include "daemon/routes/api_doc.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "core/sync/sync_summary.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool have_python3() { return std::system("/usr/bin/python3 -c '' >/dev/null 2>&1") == 0; }

struct ScriptRun {
  int status = -1;
  std::string out;
};

ScriptRun check_with_python(const fs::path& document) {
  const std::string command = "/usr/bin/python3 " +
                              (fs::path(OW_SOURCE_DIR) / "src/daemon/routes/testdata/check_api_doc.py").string() + " " +
                              document.string() + " 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ApiDoc, TheDaemonDocumentPassesTheIndependentCheck) {
  OW_SKIP_WITHOUT_PEER(have_python3(), "python3");
  const base::TempDir dir;
  const struct {
    const char* what;
    std::function<void(json::object&)> change;
    int status;
  } rows[] = {
      {"as printed", nullptr, 0},
      // The script has teeth: each change below is one it must report.
      {"an operation lost", [](json::object& d) { d["paths"].as_object()["/goal"].as_object().erase("post"); }, 1},
      {"a plugin route listed",
       [](json::object& d) { d["paths"].as_object()["/plugins/{plugin_name}/openapi.json"] = json::object{}; }, 1},
      {"an operation renamed",
       [](json::object& d) { d["paths"].as_object()["/health"].as_object()["get"].as_object()["operationId"] = "h"; }, 1},
      {"a servers member", [](json::object& d) { d["servers"] = json::array{}; }, 1},
      {"a referenced schema missing",
       [](json::object& d) { d["components"].as_object()["schemas"].as_object().erase("VersionResponse"); }, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json::value document = full_openapi_spec();
    if (row.change) row.change(document.as_object());
    const fs::path file = dir.path() / "openapi.json";
    session_history::testing::spit(file, rl::schema_text(document, /*pretty=*/true));
    const ScriptRun run = check_with_python(file);
    EXPECT_EQ(run.status, row.status) << run.out;
    if (row.status == 0) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out, "");
    }
  }
}

// The described answers of the status routes: status, description, the schema of the body.
TEST(ApiDoc, StatusRoutesDescribeTheirAnswers) {
  const std::string bearer = std::string(kBearerRequiredDescription);
  const struct {
    const char* path;
    std::vector<std::array<std::string, 3>> responses;
  } rows[] = {
      {"/health",
       {{"200", "Daemon is alive; echoes session record + last heartbeat timestamp.", "HealthResponse"},
        {"401", bearer, "UnauthorizedResponse"}}},
      {"/version", {{"200", "Daemon build version.", "VersionResponse"}, {"401", bearer, "UnauthorizedResponse"}}},
      {"/daemon-state",
       {{"200", "Immutable sanitized daemon capability catalog.", "DaemonCatalogV1"},
        {"401", "Authentication required.", "UnauthorizedResponse"},
        {"500", "Daemon catalog authority unavailable.", "ErrorBody"}}},
      {"/plugins",
       {{"200", "The daemon's live plugin view: one entry per published plugin.", "PluginsStatusResponse"},
        {"401", bearer, "UnauthorizedResponse"}}},
  };
  const json::value document = full_openapi_spec();
  const json::object& schemas = document.at("components").at("schemas").as_object();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const json::object& operation = document.at("paths").at(row.path).at("get").as_object();
    EXPECT_FALSE(operation.contains("parameters"));
    EXPECT_FALSE(operation.contains("requestBody"));
    const json::object& responses = operation.at("responses").as_object();
    EXPECT_EQ(responses.size(), row.responses.size());
    for (const auto& [status, description, schema] : row.responses) {
      SCOPED_TRACE(status);
      ASSERT_TRUE(responses.contains(status));
      const json::object& response = responses.at(status).as_object();
      EXPECT_EQ(response.at("description").as_string(), description);
      const json::object& content = response.at("content").as_object();
      EXPECT_EQ(content.size(), 1u);
      EXPECT_EQ(content.at("application/json").at("schema").at("$ref").as_string(), "#/components/schemas/" + schema);
      EXPECT_TRUE(schemas.contains(schema));
    }
  }
  // What the catalog refers to comes along.
  EXPECT_TRUE(schemas.contains("DaemonCatalogModelV1"));
  for (const char* name : {"PluginStatusEntry", "PluginHealthSnapshot", "PluginProvenanceWireV1"})
    EXPECT_TRUE(schemas.contains(name)) << name;
}

// The two routes of the built-in file tree: their one parameter, their answers and the schemas
// each brings.
TEST(ApiDoc, VfsRoutesDescribeTheirPathAndAnswers) {
  const std::string bearer = std::string(kBearerRequiredDescription);
  const std::string unreadable = "The VFS could not read the shipped resource tree.";
  const struct {
    const char* path;
    const char* operation_id;
    void (*describe)(OperationDescription&);
    bool required;
    std::string parameter;
    std::vector<std::array<std::string, 3>> responses;
    std::vector<std::string> schemas;
  } rows[] = {
      {"/vfs",
       "vfs_index",
       describe_vfs_index,
       false,
       "Optional shipped-resource VFS directory path. Absent or empty lists the root; trailing slashes and one "
       "leading slash are normalized.",
       {{"200",
         "Alphabetically sorted entries in a shipped-resource VFS directory. The path is normalized and omitted for "
         "the root.",
         "VfsIndexResponse"},
        {"400", "The VFS path is invalid or names a file instead of a directory.", "ErrorBody"},
        {"401", bearer, "UnauthorizedResponse"},
        {"404", "The VFS directory does not exist.", "ErrorBody"},
        {"500", unreadable, "ErrorBody"}},
       {"UnauthorizedResponse", "VfsIndexResponse", "ErrorBody"}},
      {"/vfs/content",
       "vfs_content",
       describe_vfs_content,
       true,
       "Required shipped-resource VFS file path. Trailing slashes and one leading slash are normalized.",
       {{"200", "The exact UTF-8 content of a shipped-resource VFS file and its normalized path.",
         "VfsContentResponse"},
        {"400", "The path is missing, invalid, or names a directory.", "ErrorBody"},
        {"401", bearer, "UnauthorizedResponse"},
        {"404", "The VFS file does not exist.", "ErrorBody"},
        {"500", unreadable, "ErrorBody"}},
       {"UnauthorizedResponse", "VfsContentResponse", "ErrorBody"}},
  };
  const json::value document = full_openapi_spec();
  const json::object& schemas = document.at("components").at("schemas").as_object();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const json::object& operation = document.at("paths").at(row.path).at("get").as_object();
    EXPECT_EQ(operation.at("tags"), json::value(json::array{"daemon"}));
    EXPECT_EQ(operation.at("operationId").as_string(), row.operation_id);
    EXPECT_FALSE(operation.contains("requestBody"));
    const json::array& parameters = operation.at("parameters").as_array();
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters[0], json::value(json::object{{"name", "path"},
                                           {"in", "query"},
                                           {"description", row.parameter},
                                           {"required", row.required},
                                           {"schema", json::object{{"type", "string"}}}}));
    const json::object& responses = operation.at("responses").as_object();
    EXPECT_EQ(responses.size(), row.responses.size());
    for (const auto& [status, description, schema] : row.responses) {
      SCOPED_TRACE(status);
      ASSERT_TRUE(responses.contains(status));
      const json::object& response = responses.at(status).as_object();
      EXPECT_EQ(response.at("description").as_string(), description);
      EXPECT_EQ(response.at("content").at("application/json").at("schema").at("$ref").as_string(),
                "#/components/schemas/" + schema);
      EXPECT_TRUE(schemas.contains(schema));
    }
    OperationDescription described;
    row.describe(described);
    std::vector<std::string> listed;
    for (const rl::TypeOps* type : described.schemas) listed.emplace_back(type->schema_name());
    EXPECT_EQ(listed, row.schemas);
  }
}

void describe_post_b(OperationDescription& operation) {
  operation.members["summary"] = "Posts b.";
  operation.schemas.push_back(&rl::ops_of<core::SyncSummaryV1>());
}

TEST(ApiDoc, ADescriptionJoinsItsOperationAndBringsItsSchemas) {
  static constexpr RouteDeclaration kRoutes[] = {
      {"POST", "/b", "post_b", not_implemented, describe_post_b},
      {"GET", "/b", "get_b"},
      {"DELETE", "/a/{id}", "delete_a"},
  };
  const ApiRouter api = api_router(kRoutes);
  EXPECT_EQ(api.routes.data(), kRoutes);
  const json::object& doc = api.document.as_object();
  EXPECT_EQ(rl::schema_text(doc.at("paths"), /*pretty=*/false),
            R"({"/a/{id}":{"delete":{"tags":["daemon"],"operationId":"delete_a"}},)"
            R"("/b":{"get":{"tags":["daemon"],"operationId":"get_b"},)"
            R"("post":{"tags":["daemon"],"operationId":"post_b","summary":"Posts b."}}})");
  // The base document's schemas are there whatever the routes say; a route brings its own.
  const json::object& schemas = doc.at("components").at("schemas").as_object();
  EXPECT_TRUE(schemas.contains("SyncSummaryV1"));
  EXPECT_TRUE(schemas.contains("DaemonEvent"));
  const json::value bare = api_router(std::span(kRoutes).subspan(1)).document;
  EXPECT_EQ(bare.at("components"), api_doc_openapi().at("components"));
  EXPECT_FALSE(bare.at("components").at("schemas").as_object().contains("SyncSummaryV1"));
  EXPECT_EQ(bare.at("components").at("schemas").as_object().size() + 1, schemas.size());
}

// The base document registers its types in order, every one under its own name.
json::value testdata(std::string_view name) {
  std::ifstream in(fs::path(OW_SOURCE_DIR) / "src/daemon/routes/testdata" / name);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(ApiDoc, TheBaseDocumentCarriesEveryWireType) {
  const json::value names = testdata("api_component_names.json");
  json::array registered;
  for (const rl::TypeOps* type : base_component_types()) registered.emplace_back(type->schema_name());
  EXPECT_EQ(registered, names.at("base"));
  const json::value base = api_doc_openapi();
  const json::object& schemas = base.at("components").at("schemas").as_object();
  for (const json::value& name : registered) EXPECT_TRUE(schemas.contains(name.as_string())) << name;
  // The route-only schemas enter through the operations alone.
  for (const json::value& name : names.at("route_only").as_array())
    EXPECT_FALSE(schemas.contains(name.as_string())) << name;
  EXPECT_TRUE(base.at("paths").as_object().empty());
}

// A schema as the fixture writes it: "$ref" holds the bare component name.
json::value bare_refs(json::value schema) {
  if (auto* object = schema.if_object()) {
    for (auto& [key, value] : *object) {
      if (key == "$ref" && value.is_string()) {
        std::string_view ref = value.as_string();
        constexpr std::string_view prefix = "#/components/schemas/";
        if (ref.starts_with(prefix)) value = json::string(ref.substr(prefix.size()));
      } else {
        value = bare_refs(std::move(value));
      }
    }
  } else if (auto* array = schema.if_array()) {
    for (auto& value : *array) value = bare_refs(std::move(value));
  }
  return schema;
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found == nullptr ? json::value(nullptr) : *found;
}

// Every operation of the document against the fixture testdata/api_operations.json, the
// authority on what clients read: ids, summaries and descriptions to the character, parameters
// in order, the request body, and each response's status, text, media types and schema.
TEST(ApiDoc, EveryOperationSaysWhatTheFixtureSays) {
  const json::value fixture = testdata("api_operations.json");
  const json::value document = full_openapi_spec();
  const json::object& paths = document.at("paths").as_object();
  std::size_t operations = 0;
  for (const auto& item : paths) operations += item.value().as_object().size();
  EXPECT_EQ(operations, fixture.as_array().size());
  EXPECT_EQ(paths.size(), 63u);
  for (const json::value& row_value : fixture.as_array()) {
    const json::object& row = row_value.as_object();
    const std::string id(row.at("operation_id").as_string());
    SCOPED_TRACE(id);
    std::string method(row.at("method").as_string());
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto* item = paths.if_contains(row.at("path").as_string());
    ASSERT_NE(item, nullptr) << row.at("path");
    const auto* found = item->as_object().if_contains(method);
    ASSERT_NE(found, nullptr) << method;
    const json::object& operation = found->as_object();
    EXPECT_EQ(operation.at("operationId"), row.at("operation_id"));
    EXPECT_EQ(operation.at("tags"), (json::array{"daemon"}));
    EXPECT_EQ(member_or_null(operation, "summary"), row.at("summary"));
    EXPECT_EQ(member_or_null(operation, "description"), row.at("description"));

    const json::array none;
    const auto* parameters = operation.if_contains("parameters");
    const json::array& got = parameters != nullptr ? parameters->as_array() : none;
    const json::array& want = row.at("parameters").as_array();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const json::object& g = got[i].as_object();
      const json::object& w = want[i].as_object();
      SCOPED_TRACE(w.at("name"));
      EXPECT_EQ(g.at("name"), w.at("name"));
      EXPECT_EQ(g.at("in"), w.at("in"));
      EXPECT_EQ(g.at("required"), w.at("required"));
      EXPECT_EQ(bare_refs(g.at("schema")), w.at("schema"));
      EXPECT_EQ(member_or_null(g, "description"), w.at("description"));
    }

    const auto* body = operation.if_contains("requestBody");
    if (row.at("request_body").is_null()) {
      EXPECT_EQ(body, nullptr);
    } else {
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(bare_refs(body->at("content").at("application/json").at("schema")), row.at("request_body"));
    }

    const json::object& responses = operation.at("responses").as_object();
    const json::object& expected = row.at("responses").as_object();
    std::vector<std::string> statuses, wanted;
    for (const auto& response : responses) statuses.emplace_back(response.key());
    for (const auto& response : expected) wanted.emplace_back(response.key());
    EXPECT_EQ(statuses, wanted);
    for (const auto& [status, want_value] : expected) {
      SCOPED_TRACE(std::string(status));
      const auto* response = responses.if_contains(status);
      if (response == nullptr) continue;
      const json::object& w = want_value.as_object();
      EXPECT_EQ(response->at("description"), w.at("description"));
      json::array media;
      json::value schema = nullptr;
      if (const auto* content = response->as_object().if_contains("content")) {
        for (const auto& [type, entry] : content->as_object()) {
          media.emplace_back(type);
          if (const auto* s = entry.as_object().if_contains("schema")) schema = bare_refs(*s);
        }
      }
      EXPECT_EQ(media, w.at("media"));
      EXPECT_EQ(schema, w.at("schema"));
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes
