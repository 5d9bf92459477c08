// GET /jobs, GET /job/{handle}, its /result and /output, and POST /job/{handle}/cancel: thin
// layers over the session's job registry. The handle is the path value as decoded, never
// trimmed or folded; the read routes change nothing, and everything the cancellation does is
// the registry's.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response error_body(int status, std::string_view code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::string(code), std::move(message), std::nullopt}));
}

httpd::Response job_not_found() { return error_body(404, "job_not_found", "no job with the given handle"); }

struct JobOutputQuery {
  std::optional<std::string> channel;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
constexpr std::array<QueryField<JobOutputQuery>, 3> kJobOutputQueryFields{{
    {"channel", &JobOutputQuery::channel},
    {"offset", nullptr, &JobOutputQuery::offset},
    {"limit", nullptr, &JobOutputQuery::limit},
}};
constexpr std::uint64_t kDefaultOutputLimit = 4096;

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The span of a route that names a job: the handle quoted, and as it came.
void record_job_span(httpd::Request& request, const std::string& handle) {
  request.span_fields.emplace_back("handle", debug_quoted(handle));
  request.span_fields.emplace_back("job_handle", handle);
}

jobs::JobRegistry& registry_of(const state::AppState& app) { return *app.services.job_registry; }

boost::json::object handle_parameter(std::string_view description) {
  return boost::json::object{{"name", "handle"},
                             {"in", "path"},
                             {"description", description},
                             {"required", true},
                             {"schema", boost::json::object{{"type", "string"}}}};
}

boost::json::object byte_parameter(std::string_view name, std::string_view description) {
  return boost::json::object{
      {"name", name},
      {"in", "query"},
      {"description", description},
      {"required", false},
      {"schema", boost::json::object{{"type", "integer"}, {"format", "int64"}, {"minimum", 0}}}};
}

}  // namespace

httpd::Task<httpd::Response> jobs(std::shared_ptr<state::AppState> app, httpd::Request&) {
  co_return httpd::Response::json(200, rl::to_json(registry_of(*app).snapshots()));
}

httpd::Task<httpd::Response> job_detail(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string handle(request.param("handle"));
  record_job_span(request, handle);
  std::optional<core::JobSnapshot> snapshot = registry_of(*app).snapshot(handle);
  if (!snapshot) co_return job_not_found();
  co_return httpd::Response::json(200, rl::to_json(*snapshot));
}

httpd::Task<httpd::Response> job_result(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string handle(request.param("handle"));
  record_job_span(request, handle);
  const jobs::JobRegistry& registry = registry_of(*app);
  // Two separate reads: a job that ends between them is answered from what each one saw.
  std::optional<core::JobSnapshot> snapshot = registry.snapshot(handle);
  if (!snapshot) co_return job_not_found();
  std::optional<core::ToolOutput> output = registry.get_output(handle);
  if (!output) co_return error_body(404, "job_result_unavailable", "job result is not available");
  core::JobResultResponse answer;
  answer.handle = handle;
  answer.status = std::move(snapshot->status);
  answer.content = std::move(output->content);
  answer.is_error = output->is_error;
  co_return httpd::Response::json(200, rl::to_json(answer));
}

httpd::Task<httpd::Response> job_output(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string handle(request.param("handle"));
  record_job_span(request, handle);
  auto query = extract_query(request, kJobOutputQueryFields);
  if (!query) co_return std::move(query.error());
  if (!query->channel) co_return invalid_query_response("missing field `channel`");
  request.span_fields.emplace_back(
      "query", fmt::format("JobOutputQuery {{ channel: {}, offset: {}, limit: {} }}", debug_quoted(*query->channel),
                           optional_debug(query->offset), optional_debug(query->limit)));

  jobs::JobRegistry& registry = registry_of(*app);
  if (!registry.snapshot(handle)) co_return job_not_found();
  core::JobOutputChannel channel;
  if (*query->channel == "stdout") {
    channel = core::JobOutputChannel::Stdout;
  } else if (*query->channel == "stderr") {
    channel = core::JobOutputChannel::Stderr;
  } else {
    co_return error_body(400, "invalid_job_output_query", fmt::format("unsupported output channel '{}'", *query->channel));
  }
  // The page operation clamps the limit and the offset; the numbers go as they came.
  std::optional<core::JobOutputPage> page = co_await registry.job_output_page(
      handle, channel, query->offset.value_or(0), query->limit.value_or(kDefaultOutputLimit));
  if (!page) co_return error_body(409, "job_output_unavailable", "job output channel is not available");
  co_return httpd::Response::json(200, rl::to_json(*page));
}

httpd::Task<httpd::Response> job_cancel(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  std::string handle(request.param("handle"));
  record_job_span(request, handle);
  // Answered only once the registry's cancellation returns, which for a live service includes
  // its wait for the stop to be acknowledged.
  std::expected<void, jobs::CancelJobError> cancelled = co_await registry_of(*app).cancel(std::move(handle));
  if (cancelled) co_return httpd::Response::empty(200);
  if (const auto* terminal = std::get_if<jobs::CancelJobError::AlreadyTerminal>(&cancelled.error().v))
    co_return error_body(409, "job_already_terminal",
                         fmt::format("job is already terminal with status {}", terminal->status.display()));
  co_return job_not_found();
}

void describe_jobs(OperationDescription& operation) {
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_array_response(operation, "200", "All background jobs, including jobs started by other jobs.",
                          rl::ops_of<core::JobSnapshot>());
}

void describe_job_detail(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{handle_parameter("Job handle")};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "200", "Job detail.", rl::ops_of<core::JobSnapshot>());
  add_json_response(operation, "404", "No job with the given handle.", rl::ops_of<core::ErrorBody>());
}

void describe_job_result(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{handle_parameter("Job handle")};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "200", "Retained result for a completed background job.",
                    rl::ops_of<core::JobResultResponse>());
  add_json_response(operation, "404", "The job is unknown or has no retained result.", rl::ops_of<core::ErrorBody>());
}

void describe_job_output(OperationDescription& operation) {
  boost::json::object channel{{"name", "channel"},
                              {"in", "query"},
                              {"description", "Output channel: stdout or stderr."},
                              {"required", true},
                              {"schema", boost::json::object{{"type", "string"}}}};
  operation.members["parameters"] = boost::json::array{handle_parameter("Job handle"), std::move(channel),
                                                       byte_parameter("offset", "Byte offset."),
                                                       byte_parameter("limit", "Maximum bytes.")};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "200", "Paged job output.", rl::ops_of<core::JobOutputPage>());
  add_json_response(operation, "400", "Invalid output query.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "No job with the given handle.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Output channel unavailable.", rl::ops_of<core::ErrorBody>());
}

void describe_job_cancel(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{handle_parameter("Job handle minted by background tool promotion")};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  boost::json::value& responses = operation.members["responses"];
  responses.as_object()["200"] = boost::json::object{{"description", "Job cancellation accepted."}};
  add_json_response(operation, "404", "No job with the given handle.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Job is already in a terminal state.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
