#include "providers/account_servers.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account_files/form_body.hpp"
#include "providers/transport.hpp"

namespace ow::providers {

std::expected<std::string, std::string> parse_account_server_url(std::string_view text, std::string_view missing) {
  if (text.empty()) return std::unexpected(std::string(missing));
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  if (!url.has_authority() || url.host().empty()) return std::unexpected(std::string("empty host"));
  return account_files::with_root_path(url.buffer());
}

std::expected<httpc::Client, core::ProviderError> account_login_client() {
  auto roots = std::make_shared<std::vector<std::string>>();
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (auto loaded = transport::load_trust_store(file)) *roots = std::move(*loaded);
  }
  return transport::build_provider_auth_client(std::move(roots));
}

}  // namespace ow::providers
