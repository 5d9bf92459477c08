// Routes by method and path template ("/job/{handle}/result", "/plugins/{name}/http/{*rest}").
// Matching follows the usual framework rules: the path is matched first, a static segment
// beating a capture; then the method. An unknown path is 404: a JSON error body
// {"code":"not_found","message":"no route for <method> <path>"} when its first segment is one a
// route begins with, else an empty body. A known path with another method is 405 with Allow; a
// GET route also answers HEAD. The route table is
// readable so the API description can be generated from the same declarations.
#pragma once

#include "httpd/message.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ow::httpd {

using Handler = std::function<Task<Response>(Request&)>;

struct RouteEntry {
  std::string method;  // empty for a route that takes every method
  std::string path;
  bool in_document = true;
};

class Router {
 public:
  // Registering one method twice on one path is a programming error and throws.
  Router& route(std::string method, std::string path, Handler handler, bool in_document = true);
  // Every method, no Allow header; the handler decides.
  Router& any(std::string path, Handler handler);

  const std::vector<RouteEntry>& routes() const { return entries_; }

  // Fills request.params and runs the matching handler, or answers 404/405.
  Task<Response> dispatch(Request& request) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    std::string method;
    Handler handler;
  };
  const Route* find_path(const std::vector<std::string_view>& segments, std::vector<const Route*>& same_path,
                         Request& request) const;
  std::vector<Route> routes_;
  std::vector<RouteEntry> entries_;
};

}  // namespace ow::httpd
