// GET /vfs/content: the text of one file of the built-in file tree.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/vfs_answers.hpp"

namespace ow::daemon::routes {
namespace {

struct VfsContentQuery {
  std::optional<std::string> path;
};
constexpr std::array<QueryField<VfsContentQuery>, 1> kVfsContentQueryFields{{{"path", &VfsContentQuery::path}}};

httpd::Response missing_path() {
  const core::ErrorBody body{"missing_path", "path is required and must be non-empty", std::nullopt};
  return httpd::Response::json(400, rl::to_json(body));
}

}  // namespace

httpd::Task<httpd::Response> vfs_content(std::shared_ptr<state::AppState>, httpd::Request& request) {
  auto query = extract_query(request, kVfsContentQueryFields);
  if (!query) co_return std::move(query.error());
  if (!query->path || query->path->empty()) co_return missing_path();
  const std::string uri = vfs_uri(query->path);
  auto normalized = vfs::normalize_uri(uri);
  if (!normalized) co_return vfs_error_answer(normalized.error());
  if (!*normalized)
    co_return vfs_error_answer(vfs::VfsError{vfs::VfsError::Kind::InvalidPath, uri, std::string(vfs::kReasonRootNotFile)});
  auto text = vfs::read_uri(uri);
  if (!text) co_return vfs_error_answer(text.error());
  const core::VfsContentResponse body{std::move(**normalized), std::move(*text)};
  co_return httpd::Response::json(200, rl::to_json(body));
}

void describe_vfs_content(OperationDescription& operation) {
  boost::json::object path{{"name", "path"},
                           {"in", "query"},
                           {"description",
                            "Required shipped-resource VFS file path. Trailing slashes and one leading slash are "
                            "normalized."},
                           {"required", true},
                           {"schema", boost::json::object{{"type", "string"}}}};
  operation.members["parameters"] = boost::json::array{std::move(path)};
  boost::json::object responses;
  responses["200"] = json_response(operation,
                                   "The exact UTF-8 content of a shipped-resource VFS file and its normalized path.",
                                   rl::ops_of<core::VfsContentResponse>());
  responses["400"] =
      json_response(operation, "The path is missing, invalid, or names a directory.", rl::ops_of<core::ErrorBody>());
  responses["401"] = json_response(operation, kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  responses["404"] = json_response(operation, "The VFS file does not exist.", rl::ops_of<core::ErrorBody>());
  responses["500"] = json_response(operation, kVfsUnreadableDescription, rl::ops_of<core::ErrorBody>());
  operation.members["responses"] = std::move(responses);
  operation.schemas = {&rl::ops_of<core::UnauthorizedResponse>(), &rl::ops_of<core::VfsContentResponse>(),
                       &rl::ops_of<core::ErrorBody>()};
}

}  // namespace ow::daemon::routes
