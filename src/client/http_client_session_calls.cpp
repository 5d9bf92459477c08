// HttpClient's calls for the session's jobs and history, its state and its information.
// In a file of its own: every call instantiates a coroutine of its own, and all of the client's
// calls in one file take over 30 s to compile.
#include "client/http_client.hpp"

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"  // the list of job snapshots
#include "base/record/json_tree.hpp"
#include "client/http_client_exchange.hpp"

namespace ow::client {

using namespace detail;

namespace {

void add_window(std::vector<std::pair<std::string_view, std::string>>& pairs, std::optional<std::uint64_t> offset,
                std::optional<std::uint64_t> limit) {
  if (offset) pairs.emplace_back("offset", std::to_string(*offset));
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A JSON array of messages.
std::expected<std::vector<core::Message>, std::string> decode_messages(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  if (!tree) return std::unexpected(tree.error().display());
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::array) return std::unexpected(std::string("expected an array of messages"));
  std::vector<core::Message> messages;
  messages.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    auto message = rl::try_from_node<core::Message>(root.element(i));
    if (!message) return std::unexpected(message.error().display());
    messages.push_back(std::move(*message));
  }
  return messages;
}

Task<std::expected<SubagentHistoryWindow, HttpError>> subagent_history_call(Endpoint endpoint, std::string url) {
  httpc::Request request = bodiless("GET", url);
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != 200) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    if (auto body = parse_error_body(text)) {
      if (auto error = listed<400, 404, 500>(status, *body)) co_return std::unexpected(std::move(*error));
    }
    co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
  }
  bool truncated = false;
  if (auto value = response->header("x-ostrawind-history-truncated")) truncated = ascii_iequals(*value, "true");
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(transport(in_context("error reading response body", url, body.error())));
  auto messages = decode_messages(*body);
  if (!messages)
    co_return std::unexpected(transport(TransportError{
        .is_decode = true,
        .message = fmt::format("error decoding response body for url ({}): {}", url, messages.error())}));
  co_return SubagentHistoryWindow{std::move(*messages), truncated};
}

}  // namespace

#define OW_ENDPOINT Endpoint{base_url_, connection_}

Task<std::expected<core::JobsWindowResponseV1, HttpError>> HttpClient::list_jobs_window(
    core::JobsWindowRequestV1 request) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"offset", std::to_string(request.offset)},
      {"limit", std::to_string(request.limit)},
      {"filter", request.filter == core::JobsWindowFilter::Active ? "active" : "all"},
      {"include_snapshots", request.include_snapshots ? "true" : "false"}};
  if (request.anchor) pairs.emplace_back("anchor", *request.anchor);
  for (const std::string& handle : request.folded) pairs.emplace_back("folded", handle);
  if (!request.search.empty()) pairs.emplace_back("search", request.search);
  return call<core::JobsWindowResponseV1>(OW_ENDPOINT, get(base_url_ + "/jobs/window" + query(pairs)), 200,
                                          listed<400, 404, 422>);
}

Task<std::expected<std::vector<core::JobSnapshot>, HttpError>> HttpClient::list_jobs() const {
  return call<std::vector<core::JobSnapshot>>(OW_ENDPOINT, get(base_url_ + "/jobs"), 200, recognise_none);
}

Task<std::expected<core::JobSnapshot, HttpError>> HttpClient::get_job(std::string handle) const {
  return call<core::JobSnapshot>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle)), 200, listed<404>);
}

Task<std::expected<core::JobOutputPage, HttpError>> HttpClient::get_job_output(std::string handle,
                                                                               core::JobOutputChannel channel,
                                                                               std::optional<std::uint64_t> offset,
                                                                               std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"channel", channel == core::JobOutputChannel::Stderr ? "stderr" : "stdout"}};
  add_window(pairs, offset, limit);
  return call<core::JobOutputPage>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle) + "/output" + query(pairs)), 200,
                                   listed<400, 404, 409>);
}

Task<std::expected<core::JobResultResponse, HttpError>> HttpClient::get_job_result(std::string handle) const {
  return call<core::JobResultResponse>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle) + "/result"), 200,
                                       listed<400, 404, 409, 500>);
}

Task<std::expected<void, HttpError>> HttpClient::cancel_job(std::string handle) const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/job" + segment(handle) + "/cancel"), 200, listed<404, 409>);
}

Task<std::expected<core::SessionHistorySnapshot, HttpError>> HttpClient::get_history(
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  add_window(pairs, offset, limit);
  return call<core::SessionHistorySnapshot>(OW_ENDPOINT, get(base_url_ + "/history" + query(pairs)), 200,
                                            listed<400, 404, 500, 503>);
}

Task<std::expected<SubagentHistoryWindow, HttpError>> HttpClient::get_subagent_history_windowed(
    std::string handle, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  add_window(pairs, offset, limit);
  return subagent_history_call(OW_ENDPOINT, base_url_ + "/subagent" + segment(handle) + "/history" + query(pairs));
}

Task<std::expected<core::SessionStateSnapshot, HttpError>> HttpClient::get_state() const {
  return call<core::SessionStateSnapshot>(OW_ENDPOINT, get(base_url_ + "/state"), 200, listed<404, 500, 503>);
}

Task<std::expected<core::SessionTitleResponse, HttpError>> HttpClient::set_title(std::string title) const {
  core::SessionTitleRequest request{std::move(title)};
  return call<core::SessionTitleResponse>(OW_ENDPOINT, with_json("POST", base_url_ + "/title", request), 200,
                                          listed<400, 500, 503>);
}

Task<std::expected<core::SessionStarResponse, HttpError>> HttpClient::toggle_session_star() const {
  return call<core::SessionStarResponse>(OW_ENDPOINT, post(base_url_ + "/session/star"), 200, listed<500>);
}

Task<std::expected<core::FileCatalogResponse, HttpError>> HttpClient::list_files(bool include_ignored,
                                                                                 std::optional<std::string> path,
                                                                                 std::optional<std::string> query_text,
                                                                                 std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{{"include_ignored", include_ignored ? "true" : "false"}};
  if (path) pairs.emplace_back("path", std::move(*path));
  if (query_text) pairs.emplace_back("query", std::move(*query_text));
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  return call<core::FileCatalogResponse>(OW_ENDPOINT, get(base_url_ + "/files" + query(pairs)), 200, recognise_none);
}

Task<std::expected<core::PluginsStatusResponse, HttpError>> HttpClient::get_plugins() const {
  return call<core::PluginsStatusResponse>(OW_ENDPOINT, get(base_url_ + "/plugins"), 200, listed<404, 500, 503>);
}

Task<std::expected<core::DaemonCatalogV1, HttpError>> HttpClient::get_daemon_state() const {
  return call<core::DaemonCatalogV1>(OW_ENDPOINT, get(base_url_ + "/daemon-state"), 200, listed<500>);
}

Task<std::expected<core::LspStatusResponse, ClientError>> HttpClient::get_lsp_status() const {
  return client_exchange<core::LspStatusResponse>(OW_ENDPOINT, bodiless("GET", base_url_ + "/lsp/status"));
}

Task<std::expected<core::VersionResponse, ClientError>> HttpClient::get_version_response() const {
  return client_exchange<core::VersionResponse>(OW_ENDPOINT, bodiless("GET", base_url_ + "/version"));
}

#undef OW_ENDPOINT

}  // namespace ow::client
