#include "providers/dynamic_catalog/fetch.hpp"

#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::dynamic_catalog {

core::ProviderError map_catalog_status(std::string_view service, const httpc::Response& response, bool read_retry_after) {
  using core::ProviderError;
  const int status = response.status;
  if (status == 401 || status == 403) return ProviderError{ProviderError::AuthFailed{}};
  if (status == 404) return ProviderError{ProviderError::ModelNotFound{}};
  if (status == 429)
    return ProviderError{ProviderError::RateLimited{
        read_retry_after ? transport::parse_retry_after_header(response.headers) : std::nullopt}};
  return ProviderError{ProviderError::Transport{
      std::string(service) + " catalog endpoint returned HTTP " + response.status_line(), core::TransportKind::other,
      std::nullopt}};
}

rt::Task<std::expected<httpc::Response, core::ProviderError>> send_catalog_request(httpc::Client client,
                                                                                   httpc::Request request,
                                                                                   std::string service,
                                                                                   bool read_retry_after) {
  using Result = std::expected<httpc::Response, core::ProviderError>;
  if (auto invalid = transport::invalid_request_header(request))
    co_return Result(std::unexpect, core::ProviderError{core::ProviderError::Transport{
                                        service + " catalog fetch failed: " + invalid->display(),
                                        core::TransportKind::other, std::nullopt}});
  auto response = co_await client.send(std::move(request));
  if (!response)
    co_return Result(std::unexpect, core::ProviderError{core::ProviderError::Transport{
                                        service + " catalog fetch failed: " + response.error().display(),
                                        core::TransportKind::other, std::nullopt}});
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect, map_catalog_status(service, *response, read_retry_after));
  co_return std::move(*response);
}

rt::Task<std::expected<rl::JsonTree, core::ProviderError>> read_catalog_document(httpc::Response response,
                                                                                 std::string code, std::string what) {
  using Result = std::expected<rl::JsonTree, core::ProviderError>;
  auto body = co_await response.body.read_all();
  if (!body)
    co_return Result(std::unexpect,
                     other_error(std::move(code), "failed to parse " + what + " response: " + body.error().display()));
  auto tree = rl::parse_json_text(*body);
  if (!tree)
    co_return Result(std::unexpect,
                     other_error(std::move(code), "failed to parse " + what + " response: " + tree.error().display()));
  co_return std::move(*tree);
}

}  // namespace ow::providers::dynamic_catalog
