#include "daemon/routes/vfs_answers.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::routes {

std::string vfs_uri(const std::optional<std::string>& path) {
  std::string uri(vfs::kScheme);
  if (path) uri += *path;
  return uri;
}

httpd::Response vfs_error_answer(const vfs::VfsError& error) {
  vfs::VfsErrorResponse answer = vfs::vfs_error_response(error);
  const core::ErrorBody body{std::string(answer.code), std::move(answer.message), std::nullopt};
  return httpd::Response::json(answer.status, rl::to_json(body));
}

}  // namespace ow::daemon::routes
