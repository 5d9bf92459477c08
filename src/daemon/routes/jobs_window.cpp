// GET /jobs/window. The route reads the raw query itself (`folded` repeats), and every malformed
// query is the one 400 that names no key or value.
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/routes/jobs_window.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "daemon/jobs/jobs_window.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response invalid_jobs_window_query() {
  return httpd::Response::json(
      400, rl::to_json(core::ErrorBody{"invalid_query", "invalid jobs window query", std::nullopt}));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Form decoding of one part whose escapes were checked: "+" is a space, invalid UTF-8 U+FFFD.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') bytes += ' ';
    else if (raw[i] == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else bytes += raw[i];
  }
  return base::utf8_lossy(bytes);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The request a raw query asks for, or nothing for any malformed query.
std::optional<core::JobsWindowRequestV1> parse_jobs_window_query(std::string_view query) {
  for (std::size_t i = 0; i < query.size(); ++i)
    if (query[i] == '%' && (i + 2 >= query.size() || !is_hex(query[i + 1]) || !is_hex(query[i + 2])))
      return std::nullopt;
  core::JobsWindowRequestV1 request;
  std::set<std::string, std::less<>> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key != "folded" && !seen.insert(key).second) return std::nullopt;
    if (key == "offset" || key == "limit") {
      auto number = parse_number(value);
      if (!number) return std::nullopt;
      (key == "offset" ? request.offset : request.limit) = *number;
    } else if (key == "anchor") {
      request.anchor = std::move(value);
    } else if (key == "folded") {
      request.folded.push_back(std::move(value));
    } else if (key == "filter") {
      if (value == "all") request.filter = core::JobsWindowFilter::All;
      else if (value == "active") request.filter = core::JobsWindowFilter::Active;
      else return std::nullopt;
    } else if (key == "search") {
      request.search = std::move(value);
    } else if (key == "include_snapshots") {
      if (value == "true") request.include_snapshots = true;
      else if (value == "false") request.include_snapshots = false;
      else return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (request.limit < 1 || request.limit > jobs::kMaxJobsWindowLimit) return std::nullopt;
  return request;
}

httpd::Task<httpd::Response> jobs_window(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto parsed = parse_jobs_window_query(request.query);
  if (!parsed) co_return invalid_jobs_window_query();
  auto window = jobs::jobs_window(*app->services.job_registry, *parsed);
  if (!window) {
    if (window.error() == jobs::JobsWindowError::anchor_not_found)
      co_return httpd::Response::json(
          422, rl::to_json(core::ErrorBody{"anchor_not_found", "no visible job with the given anchor", std::nullopt}));
    co_return invalid_jobs_window_query();
  }
  co_return httpd::Response::json(200, rl::to_json(*window));
}

void describe_jobs_window(OperationDescription& operation) {
  auto parameter = [](std::string_view name, boost::json::object schema) {
    return boost::json::object{{"name", name}, {"in", "query"}, {"required", false}, {"schema", std::move(schema)}};
  };
  operation.members["parameters"] = boost::json::array{
      parameter("offset", {{"type", "integer"}, {"minimum", 0}}),
      parameter("limit", {{"type", "integer"}, {"minimum", 0}}),
      parameter("anchor", {{"type", "string"}}),
      parameter("folded", {{"type", "array"}, {"items", boost::json::object{{"type", "string"}}}}),
      parameter("filter", {{"type", "string"}}),
      parameter("search", {{"type", "string"}}),
      parameter("include_snapshots", {{"type", "boolean"}}),
  };
  add_json_response(operation, "200", "", rl::ops_of<core::JobsWindowResponseV1>());
  add_json_response(operation, "400", "", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", "", rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "422", "", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
