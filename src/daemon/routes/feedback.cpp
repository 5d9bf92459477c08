// GET /feedback/daemon-log: the name and size of the daemon log and how much of its end a
// report attaches (the route only reads the file's metadata); POST /feedback/report: the report
// handed to the feedback submission.
#include <system_error>

#include <sys/stat.h>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"
#include "daemon/feedback_submit/feedback_submit.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {

// The error of the feedback routes, always answered with 500 and an `ErrorBody`.
struct FeedbackRouteError {
  enum class Kind { report_task_failure, daemon_log_unavailable };
  Kind kind;
  std::string message;   // the display text of the task failure or of the I/O error

  std::string_view code() const {
    return kind == Kind::report_task_failure ? "feedback_report_failed" : "feedback_daemon_log_unavailable";
  }
  httpd::Response into_response() const {
    return httpd::Response::json(500, rl::to_json(core::ErrorBody{std::string(code()), message, std::nullopt}));
  }
};

using feedback_submit::display_file_name;

namespace {

// A plain function: a capturing lambda made inside a coroutine and handed to the blocking pool
// has its captures freed twice under gcc 12.
rt::JoinHandle<core::FeedbackReportResponseV1> start_submission(core::FeedbackReportRequestV1 body,
                                                                std::filesystem::path log, std::string session) {
  return rt::spawn_blocking(
      [body = std::move(body), log = std::move(log), session = std::move(session)] {
        return feedback_submit::submit_feedback_report(body, log, session);
      },
      "feedback-report");
}

}  // namespace

httpd::Task<httpd::Response> get_feedback_daemon_log(std::shared_ptr<state::AppState> state, httpd::Request&) {
  const std::filesystem::path path = state->feedback->daemon_log_path;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    const int error = path.empty() ? ENOENT : errno;
    co_return FeedbackRouteError{FeedbackRouteError::Kind::daemon_log_unavailable,
                                 std::error_code(error, std::generic_category()).message()}
        .into_response();
  }
  if (!S_ISREG(st.st_mode))
    co_return FeedbackRouteError{FeedbackRouteError::Kind::daemon_log_unavailable,
                                 "daemon log path is not a regular file"}
        .into_response();
  core::FeedbackDaemonLogMetaV1 meta{display_file_name(path), static_cast<std::uint64_t>(st.st_size),
                                     core::kFeedbackDaemonLogTailCap};
  co_return httpd::Response::json(200, rl::to_json(meta));
}

void describe_get_feedback_daemon_log(OperationDescription& operation) {
  add_json_response(operation, "200", "Current daemon log metadata.", rl::ops_of<core::FeedbackDaemonLogMetaV1>());
  add_json_response(operation, "401", "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "The daemon log metadata could not be read.", rl::ops_of<core::ErrorBody>());
}

// The body may carry 20 MiB of attachments as base64 beside the text: the prompt route's limit
// rather than the router's default. The submission blocks for up to its delivery wait.
httpd::Task<httpd::Response> report_feedback(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::FeedbackReportRequestV1>(request, kPromptBodyLimit), std::move(error));
  const std::filesystem::path log = state->feedback->daemon_log_path;
  const std::string session = state->session_id().as_str();
  auto handle = start_submission(std::move(body), log, session);
  auto submitted = co_await handle.join();
  if (!submitted)
    co_return FeedbackRouteError{FeedbackRouteError::Kind::report_task_failure, submitted.error().message}.into_response();
  co_return httpd::Response::json(200, rl::to_json(*submitted));
}

void describe_report_feedback(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::FeedbackReportRequestV1>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200", "Feedback report outcome and attached filenames.",
                    rl::ops_of<core::FeedbackReportResponseV1>());
  add_json_response(operation, "401", "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "The feedback report task failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
