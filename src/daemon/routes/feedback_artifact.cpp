// GET /feedback/artifacts and GET /feedback/artifacts/{id}: the manifest of the run's diagnostic
// files and the verified bytes of one of them, pinned to the version token the manifest gave.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/catalog/feedback_artifact.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

namespace fas = feedback_artifact_service;

constexpr std::string_view kTarget = "ostrawind_daemon::routes::feedback_artifact";
constexpr std::string_view kCorrelationHeader = "x-ostrawind-correlation-id";
constexpr std::string_view kRawSourceHeader = "x-ostrawind-raw-source-bytes";
constexpr std::size_t kCorrelationLimit = 64;

struct ArtifactRetrievalQuery {
  std::optional<std::string> version;
  std::optional<std::string> mode;
};
constexpr std::array<QueryField<ArtifactRetrievalQuery>, 2> kRetrievalQueryFields{{
    {"version", &ArtifactRetrievalQuery::version},
    {"mode", &ArtifactRetrievalQuery::mode},
}};

fas::CatalogInputs catalog_inputs(const state::AppState& state) {
  fas::CatalogInputs inputs;
  const auto& feedback = *state.feedback;
  if (!feedback.daemon_log_path.empty()) inputs.daemon_log = feedback.daemon_log_path;
  inputs.runtime_liveness = feedback.runtime_liveness_path;
  inputs.sessions_root = state.identity.sessions_root;
  inputs.session_id = state.session_id();
  return inputs;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::optional<std::string> correlation_id(const httpd::Request& request) {
  auto value = request.header(kCorrelationHeader);
  if (!value || value->empty() || !visible_ascii(*value)) return std::nullopt;
  return std::string(value->substr(0, kCorrelationLimit));
}

// A header value may carry tabs and visible characters, nothing that could end the line.
bool valid_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

httpd::Response error_response(const fas::ArtifactRetrievalError& error) {
  auto [status, body] = error.to_feedback_error();
  return httpd::Response::json(status, rl::to_json(body));
}

void warn_retrieval_validation_failure(const std::optional<std::string>& correlation, std::string_view code) {
  OW_LOG_WARN(kTarget, "feedback artifact retrieval failed", {"correlation_id", correlation.value_or("none")},
              {"artifact_kind", "unknown"}, {"error_code", code}, {"detail", ""}, {"stage", "validate"});
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

// The request headers in debug form, the bearer credential masked.
std::string headers_debug(const httpd::Request& request) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : request.headers) {
    if (!first) out += ", ";
    first = false;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += debug_quoted(lower) + ": " + (lower == "authorization" ? std::string("Sensitive") : debug_quoted(value));
  }
  return out + "}";
}

}  // namespace

httpd::Task<httpd::Response> feedback_artifact_manifest(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  request.span_fields.emplace_back("session_id", state->session_id().as_str());
  core::FeedbackArtifactManifest manifest;
  {
    std::lock_guard lock(state->feedback->mutex);
    fas::prepare_feedback_catalog_for_manifest(state->feedback->catalog, catalog_inputs(*state));
    manifest.entries = state->feedback->catalog.to_manifest();
  }
  co_return httpd::Response::json(200, rl::to_json(manifest));
}

httpd::Task<httpd::Response> feedback_artifact_retrieve(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  const std::string id(request.param("id"));
  auto query = extract_query(request, kRetrievalQueryFields);
  if (!query) co_return std::move(query.error());
  request.span_fields.emplace_back("id_str", debug_quoted(id));
  request.span_fields.emplace_back("query", fmt::format("ArtifactRetrievalQuery {{ version: {}, mode: {} }}",
                                                        optional_debug(query->version), optional_debug(query->mode)));
  request.span_fields.emplace_back("headers", headers_debug(request));
  request.span_fields.emplace_back("session_id", state->session_id().as_str());
  const std::optional<std::string> correlation = correlation_id(request);

  fas::ArtifactRetrievalMode mode = fas::ArtifactRetrievalMode::snapshot;
  if (query->mode) {
    if (*query->mode == "snapshot") {
      mode = fas::ArtifactRetrievalMode::snapshot;
    } else if (*query->mode == "full") {
      mode = fas::ArtifactRetrievalMode::full;
    } else if (*query->mode == "zstd") {
      mode = fas::ArtifactRetrievalMode::zstd;
    } else {
      warn_retrieval_validation_failure(correlation, "invalid_retrieval_mode");
      co_return error_response(fas::ArtifactRetrievalError::invalid_mode());
    }
  }
  if (!query->version || query->version->empty()) {
    warn_retrieval_validation_failure(correlation, "missing_version_token");
    co_return error_response(fas::ArtifactRetrievalError::missing_version());
  }

  std::expected<fas::RetrievedArtifact, fas::ArtifactRetrievalError> retrieved;
  {
    std::lock_guard lock(state->feedback->mutex);
    fas::ensure_feedback_catalog(state->feedback->catalog, catalog_inputs(*state));
    retrieved = state->feedback->catalog.retrieve(id, *query->version, mode, correlation);
  }
  if (!retrieved) co_return error_response(retrieved.error());

  httpd::Response response;
  response.status = 200;
  const std::string content_type =
      valid_header_value(retrieved->content_type) ? retrieved->content_type : std::string("application/octet-stream");
  response.headers.emplace_back("Content-Type", content_type);
  response.headers.emplace_back("Content-Length", std::to_string(retrieved->body_length));
  response.headers.emplace_back("Cache-Control", "no-store");
  if (mode == fas::ArtifactRetrievalMode::zstd)
    response.headers.emplace_back(std::string(kRawSourceHeader), std::to_string(retrieved->raw_source_length));
  // The reservation goes with the body: released once the body is sent or abandoned.
  response.body = std::move(retrieved->body);
  response.body_guard = std::move(retrieved->reservation);
  co_return response;
}

void describe_feedback_artifact_manifest(OperationDescription& operation) {
  add_json_response(operation, "200", "Immutable snapshot catalog of available feedback artifacts.",
                    rl::ops_of<core::FeedbackArtifactManifest>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

void describe_feedback_artifact_retrieve(OperationDescription& operation) {
  auto string_parameter = [](std::string_view name, std::string_view in, bool required, std::string_view description) {
    return boost::json::object{{"name", name},
                               {"in", in},
                               {"description", description},
                               {"required", required},
                               {"schema", boost::json::object{{"type", "string"}}}};
  };
  operation.members["parameters"] = boost::json::array{
      string_parameter("id", "path", true, "Opaque artifact retrieval identifier."),
      string_parameter("version", "query", true, "Opaque version token identifying the exact snapshot."),
      string_parameter("mode", "query", false,
                       "Retrieval mode: `snapshot` (default), `full`, or `zstd`. `zstd` returns the catalog-time full "
                       "file zstd-compressed as `application/zstd` and adds the `X-Ostrawind-Raw-Source-Bytes` "
                       "response header; it is rejected with 413 when the raw file exceeds the compressed-retrieval "
                       "source bound."),
  };
  // Raw bytes: each media type is named, none has a schema.
  boost::json::object content;
  for (std::string_view type :
       {"application/jsonl; charset=utf-8", "application/x-ndjson; charset=utf-8", "application/zstd"})
    content[type] = boost::json::object{};
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["200"] = boost::json::object{
      {"description",
       "The verified artifact bytes with pinned content type (raw modes) or `application/zstd` compressed bytes "
       "(zstd mode)."},
      {"content", std::move(content)}};
  const rl::TypeOps& error = rl::ops_of<core::FeedbackArtifactError>();
  add_json_response(operation, "400", "Missing version token or invalid retrieval mode.", error);
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "404", "Unknown artifact identifier.", error);
  add_json_response(operation, "409", "Stale, mismatched, or irreproducible snapshot.", error);
  add_json_response(operation, "413",
                    "Oversized artifact: exceeds the 10 MiB full-retrieval limit or the 32 MiB compressed-retrieval "
                    "raw source bound.",
                    error);
  add_json_response(operation, "500", "Retrieval failed.", error);
}

}  // namespace ow::daemon::routes
