#include "httpd/router.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <stdexcept>

namespace ow::httpd {
namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool is_rest(std::string_view s) { return is_capture(s) && s[1] == '*'; }

// Score: per segment, static beats capture beats rest; -1 when no match.
long long match(const std::vector<std::string>& tpl, const std::vector<std::string_view>& path,
                std::map<std::string, std::string, std::less<>>* params) {
  long long score = 0;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const auto& t = tpl[i];
    if (is_rest(t)) {
      if (i >= path.size()) return -1;
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      if (rest.empty()) return -1;
      if (params) (*params)[t.substr(2, t.size() - 3)] = percent_decode(rest);
      return score * 3 + 0;
    }
    if (i >= path.size()) return -1;
    if (is_capture(t)) {
      if (path[i].empty()) return -1;
      if (params) (*params)[t.substr(1, t.size() - 2)] = percent_decode(path[i]);
      score = score * 3 + 1;
    } else {
      if (t != path[i]) return -1;
      score = score * 3 + 2;
    }
  }
  if (tpl.size() != path.size()) return -1;
  return score;
}

// Printable ASCII as it came (quote and backslash escaped for JSON), every other byte as %XX:
// the text stays valid JSON whatever bytes the path held.
std::string json_safe_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

Response unknown_route(const Request& request) {
  std::string body = R"({"code":"not_found","message":"no route for )";
  body.append(json_safe_path(request.method)).append(" ").append(json_safe_path(request.path)).append("\"}");
  return Response::json(404, std::move(body));
}

}  // namespace

Router& Router::route(std::string method, std::string path, Handler handler, bool in_document) {
  auto segments = split(path);
  for (const auto& r : routes_) {
    std::vector<std::string_view> existing(r.segments.begin(), r.segments.end());
    if (existing == segments && (r.method == method || r.method.empty() || method.empty()))
      throw std::logic_error("route registered twice: " + method + " " + path);
  }
  routes_.push_back(Route{std::vector<std::string>(segments.begin(), segments.end()), method, std::move(handler)});
  entries_.push_back(RouteEntry{std::move(method), std::move(path), in_document});
  return *this;
}

Router& Router::any(std::string path, Handler handler) { return route("", std::move(path), std::move(handler), false); }

const Router::Route* Router::find_path(const std::vector<std::string_view>& segments,
                                       std::vector<const Route*>& same_path, Request&) const {
  long long best = -1;
  for (const auto& r : routes_) {
    long long s = match(r.segments, segments, nullptr);
    if (s < 0) continue;
    if (s > best) {
      best = s;
      same_path.clear();
    }
    if (s == best) same_path.push_back(&r);
  }
  return same_path.empty() ? nullptr : same_path.front();
}

Task<Response> Router::dispatch(Request& request) const {
  auto segments = split(request.path);
  std::vector<const Route*> candidates;
  if (!find_path(segments, candidates, request)) {
    // A mistyped route of the API (`/compact/cancel` for `/compact/{id}/cancel`) is told so in
    // the API's error form; a path no route begins with stays an empty 404.
    const bool known_prefix = std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
      return !r.segments.empty() && !is_capture(r.segments.front()) && r.segments.front() == segments.front();
    });
    co_return known_prefix ? unknown_route(request) : Response::empty(404);
  }
  const Route* chosen = nullptr;
  bool head_as_get = false;
  for (const auto* r : candidates)
    if (r->method.empty() || r->method == request.method) chosen = r;
  if (!chosen && request.method == "HEAD")
    for (const auto* r : candidates)
      if (r->method == "GET") chosen = r, head_as_get = true;
  if (!chosen) {
    std::string allow;
    for (const auto* r : candidates) {
      if (!allow.empty()) allow += ',';
      allow += r->method;
      if (r->method == "GET") allow += ",HEAD";
    }
    Response r = Response::empty(405);
    r.headers.emplace_back("allow", allow);
    co_return r;
  }
  match(chosen->segments, segments, &request.params);
  // A capture is text to every handler, and some echo it into JSON: one that does not decode
  // to UTF-8 is refused here, as the query decoder refuses such a value.
  for (const auto& [name, value] : request.params)
    if (!base::is_valid_utf8(value))
      co_return Response::text(400, "Invalid URL: path parameter `" + name + "` is not valid UTF-8");
  (void)head_as_get;  // the connection strips the body of HEAD answers
  co_return co_await chosen->handler(request);
}

}  // namespace ow::httpd
