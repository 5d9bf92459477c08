#include "httpd/message.hpp"

#include <algorithm>
#include <cctype>

namespace ow::httpd {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Response Response::empty(int status) { return Response{.status = status}; }

Response Response::text(int status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(int status, std::string body) {
  return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

Response Response::event_stream(StreamBody stream, std::string content_type) {
  Response r{.status = 200, .headers = {{"content-type", std::move(content_type)}}};
  r.stream = std::move(stream);
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.first, name); }));
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

Task<std::expected<std::string, Response>> Request::read_body(std::size_t limit) {
  if (!body_reader) co_return std::string{};
  co_return co_await body_reader->read(limit);
}

bool has_json_content_type(const Request& request) {
  auto value = request.header("content-type");
  if (!value) return false;
  std::string mime(value->substr(0, value->find(';')));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

Task<std::expected<std::string, Response>> read_json_body(Request& request, std::size_t limit) {
  if (!has_json_content_type(request))
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  co_return co_await request.read_body(limit);
}

Response json_syntax_rejection(std::string_view detail) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

Response json_data_rejection(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace ow::httpd
