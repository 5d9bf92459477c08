// The routes module's operations. Rows follow registration order; the texts are the ones the
// description publishes, line feeds, arrows and backquotes included. Error bodies by status:
// 401 the unauthorized body, 409 the conflict body, 422 the validation body (the capability
// route its own, project registration none), 404 the validation body only on session routes,
// 503 the unavailable body except on project routes.
#include "fenrock/api/route_table.hpp"

#include "base/record/meta.hpp"
#include "fenrock/api/bodies.hpp"
#include "fenrock/wire/services.hpp"

namespace ow::fenrock::api {

namespace {

template <class T>
const rl::TypeOps& body() {
  return rl::ops_of<T>();
}

constexpr std::string_view kString = R"({"type":"string"})";
const Parameter kConfigurationName{"name", "path", true, "Configuration name", kString};
const Parameter kProjectId{"id", "path", true, "Project ID", kString};
const Parameter kSessionId{"id", "path", true, "", kString};

Response validation(std::string_view status, std::string_view text) {
  return {status, text, &body<ValidationErrorResponse>};
}
Response conflict(std::string_view text) { return {"409", text, &body<ConflictErrorResponse>}; }
Response unavailable(std::string_view text) { return {"503", text, &body<ServiceUnavailableResponse>}; }
Response unauthorized() { return {"401", "Unauthorized", &body<UnauthorizedResponse>}; }
Response no_body(std::string_view status, std::string_view text) { return {status, text}; }

std::vector<Operation> routes_module() {
  return {
      {"get", "/api/v1/health", "get_health", {}, "", "", {}, nullptr,
       {{"200", "Server healthy", &body<HealthResponse>}}},
      {"get", "/api/v1/version", "get_version", {},
       "Return the server's own package version and the SQLite version compiled into it.", "", {}, nullptr,
       {{"200", "Version info", &body<VersionResponse>}}},
      {"get", "/api/v1/configurations", "list_configurations", {}, "List all configurations with metadata.", "", {},
       nullptr, {{"200", "List of configurations", &body<ConfigurationResponse>, true}}},
      {"post", "/api/v1/configurations", "create_configuration", {},
       "Create a new configuration with file-backed storage.",
       "Validates the name and content, inserts a DB record, then writes config\n"
       "files. If the file write fails, the DB record is deleted as compensation\n"
       "and a 503 is returned.",
       {}, &body<CreateConfigurationRequest>,
       {{"201", "Configuration created", &body<ConfigurationResponse>}, conflict("Configuration already exists"),
        validation("422", "Validation failed"), unavailable("Internal error")}},
      {"get", "/api/v1/configurations/{name}", "get_configuration", {},
       "Get full configuration detail including raw content.", "", {kConfigurationName}, nullptr,
       {{"200", "Configuration detail", &body<ConfigurationDetailResponse>}, no_body("404", "Not found"),
        validation("422", "Validation failed"), unavailable("Internal error")}},
      {"put", "/api/v1/configurations/{name}", "update_configuration", {}, "Update an existing configuration.",
       "Supports partial updates: content, format (paired with content), and\n"
       "pre-run script. Format changes write the new file before updating the DB,\n"
       "then remove the old file after the DB succeeds.",
       {kConfigurationName}, &body<UpdateConfigurationRequest>,
       {{"200", "Configuration updated", &body<ConfigurationResponse>}, no_body("400", "No fields to update"),
        no_body("404", "Not found"), validation("422", "Validation failed"), unavailable("Internal error")}},
      {"delete", "/api/v1/configurations/{name}", "delete_configuration", {}, "Delete a configuration and its files.",
       "Returns 409 if the configuration has bound projects (FK RESTRICT).\n"
       "Returns 204 on success; directory removal is best-effort.",
       {kConfigurationName}, nullptr,
       {no_body("204", "Configuration deleted"), no_body("404", "Not found"),
        conflict("Configuration has bound projects"), validation("422", "Validation failed"),
        unavailable("Internal error")}},
      {"post", "/api/v1/projects", "register_project", {}, "Register a new project.",
       "Canonicalizes the path, validates the configuration exists, generates a\n"
       "random 8-hex-char ID, and stores the project. On `AlreadyExists` the\n"
       "handler disambiguates a genuine path conflict (\u2192 409) from an ID collision\n"
       "(\u2192 retry with a fresh ID).",
       {}, &body<RegisterProjectRequest>,
       {{"201", "Project registered", &body<ProjectResponse>},
        no_body("409", "A project with this canonical path already exists"),
        no_body("422", "Path not found or config not found"),
        no_body("503", "Internal error or could not generate a unique project ID")}},
      {"get", "/api/v1/projects", "list_projects", {}, "List all registered projects with derived hook statuses.",
       "All N hook-status derivations run as one batch on the blocking worker pool,\n"
       "so every file-system read happens off the asynchronous runtime.",
       {}, nullptr, {{"200", "List of projects", &body<ProjectListResponse>}, no_body("503", "Internal error")}},
      {"get", "/api/v1/projects/{id}", "get_project", {}, "Get a single project by ID.", "", {kProjectId}, nullptr,
       {{"200", "Project detail", &body<ProjectResponse>}, no_body("404", "Project not found"),
        no_body("503", "Internal error")}},
      {"get", "/api/v1/projects/{id}/capabilities", "get_project_capabilities", {}, "", "", {kProjectId}, nullptr,
       {{"200", "Project capability catalog", &body<ProjectCapabilitiesResponse>},
        no_body("404", "Project not found"),
        {"422", "Configuration unavailable", &body<ConfigurationUnavailableResponse>}}},
      {"put", "/api/v1/projects/{id}", "update_project", {}, "Update the configuration binding for a project.", "",
       {kProjectId}, &body<UpdateProjectRequest>,
       {{"200", "Project updated", &body<ProjectResponse>}, no_body("404", "Project or configuration not found"),
        no_body("503", "Internal error")}},
      {"delete", "/api/v1/projects/{id}", "unregister_project", {}, "Delete a project by ID.", "", {kProjectId},
       nullptr,
       {no_body("204", "Project deleted"), no_body("404", "Project not found"), no_body("503", "Internal error")}},
      {"post", "/api/v1/sessions", "create_session", {}, "Create a new session for the given project.", "", {},
       &body<CreateSessionRequest>,
       {{"201", "Session created", &body<SessionResponse>}, validation("404", "Project not found"),
        validation("422", "Validation failure"), unavailable("Infrastructure failure")}},
      {"get", "/api/v1/sessions", "list_sessions", {}, "List all sessions.", "", {}, nullptr,
       {{"200", "All sessions", &body<SessionListResponse>}, unavailable("Infrastructure failure")}},
      {"get", "/api/v1/sessions/{id}", "get_session", {}, "Get a single session by ID, including transition history.",
       "For sessions in the Running state, an on-demand health check is\n"
       "performed. If the daemon is unreachable, the session is transitioned\n"
       "to Failed before returning.",
       {kSessionId}, nullptr,
       {{"200", "Session detail with transitions", &body<SessionResponse>}, validation("404", "Session not found"),
        unavailable("Infrastructure failure")}},
      {"post", "/api/v1/sessions/{id}/stop", "stop_session", {},
       "Stop a running session (sends HTTP terminate + SIGTERM escalation).", "", {kSessionId}, nullptr,
       {{"200", "Session stopped", &body<SessionResponse>}, validation("404", "Session not found"),
        conflict("Invalid state for operation"), unavailable("Infrastructure failure")}},
      {"post", "/api/v1/sessions/{id}/resume", "resume_session", {},
       "Resume a stopped or failed session (launches a fresh daemon).", "", {kSessionId}, nullptr,
       {{"200", "Session resumed", &body<SessionResponse>}, validation("404", "Session not found"),
        conflict("Invalid state for operation"), validation("422", "Resume failure"),
        unavailable("Infrastructure failure")}},
      {"delete", "/api/v1/sessions/{id}", "reap_session", {},
       "Reap a session: stop the daemon if running, destroy the worktree,\nand delete the session record.", "",
       {kSessionId}, nullptr,
       {no_body("204", "Session reaped and record deleted"), validation("404", "Session not found"),
        unavailable("Infrastructure failure")}},
      {"get", "/api/v1/services/identity", "get_services_identity", {},
       "Returns the typed principal resolved by the auth middleware.", "", {}, nullptr,
       {{"200", "Caller identity", &body<wire::ServicesIdentityResponse>}, unauthorized(),
        unavailable("Services reconciling or internal error")}},
      {"get", "/api/v1/services/capabilities", "get_services_capabilities", {}, "Returns service capabilities.",
       "- Daemon principals: launch-time snapshot from the DB (immutable).\n"
       "- Human principals: live config from `FenrockConfig.services`.\n"
       "- Malformed or missing snapshots degrade to an empty catalog `{}`.",
       {}, nullptr,
       {{"200", "Service capabilities", &body<wire::ServicesCapabilitiesResponse>}, unauthorized(),
        unavailable("Services reconciling or internal error")}},
      {"get", "/api/v1/services/readiness", "get_services_readiness", {},
       "Returns the current services readiness state.",
       "This endpoint is behind the services readiness middleware, so it returns\n"
       "`503` with a `Retry-After` header while reconciliation is in progress.\n"
       "Once the gate opens, the handler returns `200` with the readiness state\n"
       "(always `ready` since the middleware blocks otherwise).",
       {}, nullptr,
       {{"200", "Services readiness state", &body<wire::ServicesReadinessResponse>}, unauthorized(),
        unavailable("Services reconciling or internal error")}},
  };
}

}  // namespace

const std::vector<Operation>& route_table() {
  static const std::vector<Operation>& table = *new std::vector<Operation>([] {
    std::vector<Operation> all = routes_module();
    for (Operation& fleet : fleet_operations()) all.push_back(std::move(fleet));
    return all;
  }());
  return table;
}

}  // namespace ow::fenrock::api
