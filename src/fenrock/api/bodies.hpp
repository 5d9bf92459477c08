// The request and response bodies of Fenrock's health, version, configuration, project and
// session routes, with the error bodies. This program never exchanges them; they exist for
// their component schemas in the Fenrock API description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/catalog/catalog.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::fenrock::api {

struct CreateConfigurationRequest {
  std::string name;
  std::string config_content;
  std::string config_format;
  std::optional<std::string> pre_run_script;
};
OW_RL_DECLARE(CreateConfigurationRequest);

struct UpdateConfigurationRequest {
  std::optional<std::string> config_content;
  std::optional<std::string> config_format;
  std::optional<std::string> pre_run_script;
};
OW_RL_DECLARE(UpdateConfigurationRequest);

struct ConfigurationResponse {
  std::string name;
  std::string config_format;
  std::string created_at;
  std::string updated_at;
  std::int64_t bound_project_count = 0;
  bool has_pre_run_script = false;
};
OW_RL_DECLARE(ConfigurationResponse);

struct ConfigurationDetailResponse {
  std::string name;
  std::string config_format;
  std::string created_at;
  std::string updated_at;
  std::int64_t bound_project_count = 0;
  bool has_pre_run_script = false;
  std::string config_content;
};
OW_RL_DECLARE(ConfigurationDetailResponse);

struct RegisterProjectRequest {
  std::string path;
  std::string config_name;
};
OW_RL_DECLARE(RegisterProjectRequest);

struct UpdateProjectRequest {
  std::string config_name;
};
OW_RL_DECLARE(UpdateProjectRequest);

struct HookStatus {
  bool has_fenrock_yaml = false;
  std::vector<std::string> configured_hooks;
};
OW_RL_DECLARE(HookStatus);

struct ProjectResponse {
  std::string id;
  std::string path;
  std::string config_name;
  std::optional<std::string> project_kind;
  std::string registered_at;
  std::string updated_at;
  HookStatus hook_status;
};
OW_RL_DECLARE(ProjectResponse);

struct ProjectListResponse {
  std::vector<ProjectResponse> projects;
};
OW_RL_DECLARE(ProjectListResponse);

struct ProjectCapabilitiesDefaults {
  std::optional<std::string> facet;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::string permission_mode;
};
OW_RL_DECLARE(ProjectCapabilitiesDefaults);

struct ProjectCapabilitiesResponse {
  std::string project_id;
  std::string config_name;
  core::RevisionString catalog_revision;
  std::vector<core::DaemonCatalogFacetV1> facets;
  std::vector<core::DaemonCatalogModelV1> models;
  std::vector<std::string> permission_modes;
  ProjectCapabilitiesDefaults defaults;
};
OW_RL_DECLARE(ProjectCapabilitiesResponse);

struct ConfigurationUnavailableResponse {
  std::string code;
  std::string message;
};
OW_RL_DECLARE(ConfigurationUnavailableResponse);

struct CreateSessionRequest {
  std::string project_id;
  std::string launch_mode;
  std::optional<std::string> branch_name;
  std::optional<std::string> facet;
  std::optional<std::string> model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<std::string> permission_mode;
};
OW_RL_DECLARE(CreateSessionRequest);

struct TransitionResponse {
  std::optional<std::string> from_state;
  std::string to_state;
  std::optional<std::string> cause;
  std::string timestamp;
};
OW_RL_DECLARE(TransitionResponse);

struct ServiceCredentialAuditEntry {
  std::string generation_id;
  std::string state;
  std::string created_at;
  std::optional<std::string> activated_at;
  std::optional<std::string> invalidated_at;
  std::optional<std::string> invalidation_cause;
  std::optional<std::string> last_used_at;
};
OW_RL_DECLARE(ServiceCredentialAuditEntry);

struct SessionResponse {
  std::string id;
  std::string project_id;
  std::string launch_mode;
  std::string lifecycle_state;
  std::optional<std::uint32_t> daemon_pid;
  std::optional<std::uint32_t> daemon_port;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
  std::string created_at;
  std::string last_transition_at;
  std::vector<TransitionResponse> transitions;
  std::vector<ServiceCredentialAuditEntry> service_credentials;
};
OW_RL_DECLARE(SessionResponse);

struct SessionListResponse {
  std::vector<SessionResponse> sessions;
};
OW_RL_DECLARE(SessionListResponse);

struct HealthResponse {
  std::string status;
  bool db_migrated = false;
  std::string name;
};
OW_RL_DECLARE(HealthResponse);

struct VersionResponse {
  std::string version;
  std::string sqlite_version;
};
OW_RL_DECLARE(VersionResponse);

// The error bodies: one `error` text each, told apart by their descriptions.
struct UnauthorizedResponse {
  std::string error;
};
OW_RL_DECLARE(UnauthorizedResponse);
struct ForbiddenResponse {
  std::string error;
};
OW_RL_DECLARE(ForbiddenResponse);
struct ConflictErrorResponse {
  std::string error;
};
OW_RL_DECLARE(ConflictErrorResponse);
struct ValidationErrorResponse {
  std::string error;
};
OW_RL_DECLARE(ValidationErrorResponse);
struct ServiceUnavailableResponse {
  std::string error;
};
OW_RL_DECLARE(ServiceUnavailableResponse);

}  // namespace ow::fenrock::api
