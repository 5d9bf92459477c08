// GET /feedback/daemon-log: the name and size of the daemon log and how much of its end a
// report attaches. The route only reads the file's metadata; it never opens the log.
#include <system_error>

#include <sys/stat.h>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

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

namespace {

// The last component as text, invalid UTF-8 replaced.
std::string display_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return "daemon.log";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(name, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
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

// The report's handler arrives later; its description is already the document's.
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
