// GET /vfs: one directory of the built-in file tree, its entries in the tree's order.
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

struct VfsQuery {
  std::optional<std::string> path;
};
constexpr std::array<QueryField<VfsQuery>, 1> kVfsQueryFields{{{"path", &VfsQuery::path}}};

}  // namespace

httpd::Task<httpd::Response> vfs_index(std::shared_ptr<state::AppState>, httpd::Request& request) {
  auto query = extract_query(request, kVfsQueryFields);
  if (!query) co_return std::move(query.error());
  const std::string uri = vfs_uri(query->path);
  auto normalized = vfs::normalize_uri(uri);
  if (!normalized) co_return vfs_error_answer(normalized.error());
  auto listed = vfs::list_uri(uri);
  if (!listed) co_return vfs_error_answer(listed.error());
  core::VfsIndexResponse body;
  body.path = std::move(*normalized);
  body.entries.reserve(listed->size());
  for (vfs::VfsEntry& entry : *listed) body.entries.push_back({std::move(entry.name), entry.is_dir});
  co_return httpd::Response::json(200, rl::to_json(body));
}

void describe_vfs_index(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{optional_query_text(
      "path",
      "Optional shipped-resource VFS directory path. Absent or empty lists the root; trailing slashes and one "
      "leading slash are normalized.")};
  boost::json::object responses;
  responses["200"] = json_response(operation,
                                   "Alphabetically sorted entries in a shipped-resource VFS directory. The path is "
                                   "normalized and omitted for the root.",
                                   rl::ops_of<core::VfsIndexResponse>());
  responses["400"] = json_response(operation, "The VFS path is invalid or names a file instead of a directory.",
                                   rl::ops_of<core::ErrorBody>());
  responses["401"] = json_response(operation, kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  responses["404"] = json_response(operation, "The VFS directory does not exist.", rl::ops_of<core::ErrorBody>());
  responses["500"] = json_response(operation, kVfsUnreadableDescription, rl::ops_of<core::ErrorBody>());
  operation.members["responses"] = std::move(responses);
  operation.schemas = {&rl::ops_of<core::UnauthorizedResponse>(), &rl::ops_of<core::VfsIndexResponse>(),
                       &rl::ops_of<core::ErrorBody>()};
}

}  // namespace ow::daemon::routes
