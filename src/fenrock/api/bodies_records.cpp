// Field tables of the Fenrock route bodies. Timestamps are plain text here (the server writes
// RFC 3339 itself), so their schemas carry a description and no format.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "fenrock/api/bodies.hpp"

namespace ow::fenrock::api {

using R = CreateConfigurationRequest;
OW_RL_DEFINE(CreateConfigurationRequest,
             record<R>("CreateConfigurationRequest", doc("Request body for `POST /configurations`."),
                       field<&R::name>("name", doc("Slug-safe configuration name (lowercase letters, digits, hyphens).")),
                       field<&R::config_content>("config_content", doc("Raw configuration content (YAML or TOML text).")),
                       field<&R::config_format>("config_format", doc("Configuration format: `\"yaml\"` or `\"toml\"`.")),
                       field<&R::pre_run_script>(
                           "pre_run_script", doc("Optional pre-run shell script. If provided, written to `pre-run.sh`."))))

using UC = UpdateConfigurationRequest;
OW_RL_DEFINE(UpdateConfigurationRequest,
             record<UC>("UpdateConfigurationRequest", doc("Request body for `PUT /configurations/:name`."),
                        field<&UC::config_content>(
                            "config_content",
                            doc("New configuration content; when given, it replaces the existing configuration file.")),
                        field<&UC::config_format>(
                            "config_format",
                            doc("New configuration format; it must come together with `config_content` and cannot "
                                "be given without it.")),
                        field<&UC::pre_run_script>(
                            "pre_run_script",
                            doc("New pre-run script; an empty string deletes the existing script, any other text "
                                "replaces it."))))

using CR = ConfigurationResponse;
OW_RL_DEFINE(ConfigurationResponse,
             record<CR>("ConfigurationResponse",
                        doc("Response body for `GET /configurations` (list) and `POST /configurations` (create)."),
                        field<&CR::name>("name", doc("The configuration name.")),
                        field<&CR::config_format>("config_format",
                                                  doc("The configuration format (`\"yaml\"` or `\"toml\"`).")),
                        field<&CR::created_at>("created_at", doc("RFC 3339 creation timestamp.")),
                        field<&CR::updated_at>("updated_at", doc("RFC 3339 last-updated timestamp.")),
                        field<&CR::bound_project_count>("bound_project_count",
                                                        doc("Number of projects bound to this configuration.")),
                        field<&CR::has_pre_run_script>(
                            "has_pre_run_script", doc("Whether a `pre-run.sh` file exists for this configuration."))))

using CD = ConfigurationDetailResponse;
OW_RL_DEFINE(ConfigurationDetailResponse,
             record<CD>("ConfigurationDetailResponse",
                        doc("Response body for `GET /configurations/:name` (detail). Extends\n"
                            "`ConfigurationResponse` with the raw configuration content."),
                        field<&CD::name>("name", doc("The configuration name.")),
                        field<&CD::config_format>("config_format",
                                                  doc("The configuration format (`\"yaml\"` or `\"toml\"`).")),
                        field<&CD::created_at>("created_at", doc("RFC 3339 creation timestamp.")),
                        field<&CD::updated_at>("updated_at", doc("RFC 3339 last-updated timestamp.")),
                        field<&CD::bound_project_count>("bound_project_count",
                                                        doc("Number of projects bound to this configuration.")),
                        field<&CD::has_pre_run_script>(
                            "has_pre_run_script", doc("Whether a `pre-run.sh` file exists for this configuration.")),
                        field<&CD::config_content>("config_content", doc("The raw configuration file content."))))

using RP = RegisterProjectRequest;
OW_RL_DEFINE(RegisterProjectRequest,
             record<RP>("RegisterProjectRequest", doc("Request body for `POST /projects`."),
                        field<&RP::path>("path", doc("The filesystem path to the project directory. Must exist.")),
                        field<&RP::config_name>(
                            "config_name",
                            doc("The name of the configuration to bind to this project. Must exist in the registry."))))

using UP = UpdateProjectRequest;
OW_RL_DEFINE(UpdateProjectRequest,
             record<UP>("UpdateProjectRequest", doc("Request body for `PUT /projects/:id`."),
                        field<&UP::config_name>("config_name",
                                                doc("The new configuration name to bind to this project."))))

using HS = HookStatus;
OW_RL_DEFINE(HookStatus,
             record<HS>("HookStatus",
                        doc("Hook status of a project, derived at query time from `.ostrawind/fenrock.yaml`.\n\n"
                            "The default (no file, no hooks) is what callers fall back to when deriving it\n"
                            "fails: hook status is metadata and never a reason to fail a request."),
                        field<&HS::has_fenrock_yaml>("has_fenrock_yaml",
                                                     doc("Whether `.ostrawind/fenrock.yaml` exists and is parseable.")),
                        field<&HS::configured_hooks>("configured_hooks",
                                                     doc("Names of hooks configured in `fenrock.yaml`. Empty when the "
                                                         "file\nis absent, unreadable, or has no hooks key."))))

using PR = ProjectResponse;
OW_RL_DEFINE(ProjectResponse,
             record<PR>("ProjectResponse", doc("Response body for project routes (GET, POST, PUT)."),
                        field<&PR::id>("id", doc("The opaque 8-hex-char project ID.")),
                        field<&PR::path>("path", doc("The canonicalized absolute filesystem path.")),
                        field<&PR::config_name>("config_name", doc("The bound configuration name.")),
                        field<&PR::project_kind>(
                            "project_kind",
                            doc("Git classification of the project: \"non_git\", \"git_main_worktree\" or\n"
                                "\"git_linked_worktree\". Absent when talking to an older server that does not "
                                "know it.")),
                        field<&PR::registered_at>("registered_at", doc("RFC 3339 timestamp of first registration.")),
                        field<&PR::updated_at>("updated_at", doc("RFC 3339 timestamp of the most recent update.")),
                        field<&PR::hook_status>(
                            "hook_status", doc("Hook status derived from `.ostrawind/fenrock.yaml` at query time."))))

OW_RL_DEFINE(ProjectListResponse,
             record<ProjectListResponse>("ProjectListResponse", doc("Response body for `GET /projects` (list endpoint)."),
                                         field<&ProjectListResponse::projects>("projects")))

using PD = ProjectCapabilitiesDefaults;
OW_RL_DEFINE(ProjectCapabilitiesDefaults,
             record<PD>("ProjectCapabilitiesDefaults", field<&PD::facet>("facet"), field<&PD::model>("model"),
                        field<&PD::reasoning_effort>("reasoning_effort"),
                        field<&PD::permission_mode>("permission_mode")))

using PC = ProjectCapabilitiesResponse;
OW_RL_DEFINE(ProjectCapabilitiesResponse,
             record<PC>("ProjectCapabilitiesResponse", field<&PC::project_id>("project_id"),
                        field<&PC::config_name>("config_name"), field<&PC::catalog_revision>("catalog_revision"),
                        field<&PC::facets>("facets"), field<&PC::models>("models"),
                        field<&PC::permission_modes>("permission_modes"), field<&PC::defaults>("defaults")))

OW_RL_DEFINE(ConfigurationUnavailableResponse,
             record<ConfigurationUnavailableResponse>("ConfigurationUnavailableResponse",
                                                      field<&ConfigurationUnavailableResponse::code>("code"),
                                                      field<&ConfigurationUnavailableResponse::message>("message")))

using CS = CreateSessionRequest;
OW_RL_DEFINE(CreateSessionRequest,
             record<CS>("CreateSessionRequest", doc("Request body for `POST /sessions`."),
                        field<&CS::project_id>("project_id", doc("The project ID (from the project registry).")),
                        field<&CS::launch_mode>("launch_mode",
                                                doc("Launch mode: `\"worktree_backed\"` or `\"project_direct\"`.")),
                        field<&CS::branch_name>("branch_name",
                                                doc("Branch name for `worktree_backed` sessions; must be absent for "
                                                    "`project_direct` sessions.")),
                        field<&CS::facet>("facet",
                                          doc("Optional startup facet. Validated against the effective project config.")),
                        field<&CS::model>("model",
                                          doc("Optional startup model selector, including effective model groups.")),
                        field<&CS::reasoning_effort>(
                            "reasoning_effort",
                            doc("Optional startup reasoning effort. Requires `model` at the HTTP layer.")),
                        field<&CS::permission_mode>(
                            "permission_mode",
                            doc("Optional startup permission mode. Kept raw so invalid values return 422."))))

using TR = TransitionResponse;
OW_RL_DEFINE(TransitionResponse,
             record<TR>("TransitionResponse", doc("A single state transition in the session lifecycle."),
                        field<&TR::from_state>("from_state", doc("Previous state (absent for the initial transition).")),
                        field<&TR::to_state>("to_state", doc("New state after the transition.")),
                        field<&TR::cause>("cause", doc("Human-readable cause for the transition.")),
                        field<&TR::timestamp>("timestamp", doc("RFC 3339 timestamp of the transition."))))

using SC = ServiceCredentialAuditEntry;
OW_RL_DEFINE(ServiceCredentialAuditEntry,
             record<SC>("ServiceCredentialAuditEntry",
                        doc("Non-secret metadata for a single daemon service credential.\n"
                            "Part of the session detail audit array."),
                        field<&SC::generation_id>("generation_id", doc("The credential generation ID (16 hex chars).")),
                        field<&SC::state>("state",
                                          doc("Lifecycle state: `\"pending\"`, `\"active\"` or `\"invalidated\"`.")),
                        field<&SC::created_at>("created_at", doc("RFC 3339 creation timestamp.")),
                        field<&SC::activated_at>("activated_at", doc("RFC 3339 activation timestamp, if activated.")),
                        field<&SC::invalidated_at>("invalidated_at",
                                                   doc("RFC 3339 invalidation timestamp, if invalidated.")),
                        field<&SC::invalidation_cause>("invalidation_cause",
                                                       doc("Human-readable reason for invalidation, if invalidated. "
                                                           "Absent\nfor credentials that have not been invalidated.")),
                        field<&SC::last_used_at>("last_used_at", doc("RFC 3339 last-used timestamp, if ever used."))))

using SR = SessionResponse;
OW_RL_DEFINE(SessionResponse,
             record<SR>(
                 "SessionResponse",
                 doc("Response body for session endpoints. Represents a single session\n"
                     "with its full transition history and credential audit trail.\n\n"
                     "Intentionally omits `credential_file_path`, `process_start_token`,\n"
                     "verifier, salt, the raw token, and the capability snapshot for\n"
                     "security: these secrets and internal identifiers must never be\n"
                     "exposed over HTTP."),
                 field<&SR::id>("id", doc("Session ID.")),
                 field<&SR::project_id>("project_id", doc("The project this session belongs to.")),
                 field<&SR::launch_mode>("launch_mode",
                                         doc("Launch mode (`\"worktree_backed\"` or `\"project_direct\"`).")),
                 field<&SR::lifecycle_state>("lifecycle_state",
                                             doc("Lifecycle state (`\"starting\"`, `\"running\"`, `\"stopped\"`,\n"
                                                 "`\"failed\"`, `\"cleanup_pending\"` or `\"reaped\"`).")),
                 field<&SR::daemon_pid>("daemon_pid", doc("OS PID of the daemon process, if known.")),
                 field<&SR::daemon_port>("daemon_port", doc("Port the daemon is listening on, if known.")),
                 field<&SR::worktree_path>("worktree_path",
                                           doc("Worktree path for `worktree_backed` sessions; absent for direct "
                                               "sessions.")),
                 field<&SR::branch_name>("branch_name",
                                         doc("Branch name for worktree-backed sessions; absent for direct sessions.")),
                 field<&SR::created_at>("created_at", doc("RFC 3339 creation timestamp.")),
                 field<&SR::last_transition_at>("last_transition_at",
                                                doc("RFC 3339 timestamp of the last state transition.")),
                 field<&SR::transitions>("transitions", doc("Chronological list of state transitions.")),
                 field<&SR::service_credentials>(
                     "service_credentials", default_on_read,
                     doc("Credential audit trail for this session. Non-secret metadata only:\n"
                         "no verifier, salt, token, or capability snapshot is ever exposed.\n"
                         "Ordered by `created_at` ascending (oldest first). Each entry\n"
                         "includes an `invalidation_cause` field for invalidated credentials."))))

OW_RL_DEFINE(SessionListResponse,
             record<SessionListResponse>("SessionListResponse", doc("Response body for `GET /sessions`."),
                                         field<&SessionListResponse::sessions>("sessions",
                                                                               doc("All known sessions."))))

OW_RL_DEFINE(HealthResponse,
             record<HealthResponse>(
                 "HealthResponse", doc("Response body for `GET /health`."),
                 field<&HealthResponse::status>("status", doc("Always \"ok\" when the server is healthy.")),
                 field<&HealthResponse::db_migrated>("db_migrated",
                                                     doc("Whether the database was opened and migrations were applied\n"
                                                         "successfully at startup.")),
                 field<&HealthResponse::name>("name", doc("Display name for this Fenrock instance (config "
                                                          "`display_name` or\nmachine hostname fallback)."))))

OW_RL_DEFINE(VersionResponse,
             record<VersionResponse>(
                 "VersionResponse", doc("Response body for `GET /version`."),
                 field<&VersionResponse::version>("version",
                                                  doc("The Fenrock server's own package version, taken from its build.")),
                 field<&VersionResponse::sqlite_version>("sqlite_version",
                                                         doc("The SQLite library version compiled into the binary."))))

OW_RL_DEFINE(UnauthorizedResponse,
             record<UnauthorizedResponse>(
                 "UnauthorizedResponse",
                 doc("Standard error response body for 401 Unauthorized. Identical for all\n"
                     "failure causes to prevent information leakage about why the token failed."),
                 field<&UnauthorizedResponse::error>("error", doc("A generic error message."))))

OW_RL_DEFINE(ForbiddenResponse,
             record<ForbiddenResponse>("ForbiddenResponse", doc("Error response for 403 Forbidden (IP denied)."),
                                       field<&ForbiddenResponse::error>("error",
                                                                        doc("A human-readable error message."))))

OW_RL_DEFINE(ConflictErrorResponse,
             record<ConflictErrorResponse>("ConflictErrorResponse", doc("Error response body for 409 Conflict."),
                                           field<&ConflictErrorResponse::error>(
                                               "error", doc("A human-readable conflict error message."))))

OW_RL_DEFINE(ValidationErrorResponse,
             record<ValidationErrorResponse>("ValidationErrorResponse",
                                             doc("Error response body for 422 Unprocessable Entity."),
                                             field<&ValidationErrorResponse::error>(
                                                 "error", doc("A human-readable validation error message."))))

OW_RL_DEFINE(ServiceUnavailableResponse,
             record<ServiceUnavailableResponse>("ServiceUnavailableResponse",
                                                doc("Error response for 503 Service Unavailable."),
                                                field<&ServiceUnavailableResponse::error>(
                                                    "error", doc("A human-readable error message."))))

}  // namespace ow::fenrock::api
