#include "base/record/define.hpp"
#include "mcp/oauth/storage.hpp"

namespace ow::mcp::oauth {
using namespace ow::rl;

OW_RL_DEFINE(StoredClientConfig,
  record<StoredClientConfig>("StoredClientConfig", deny_unknown_fields,
    field<&StoredClientConfig::client_id>("client_id"),
    field<&StoredClientConfig::client_secret>("client_secret", null_when_absent),
    field<&StoredClientConfig::scopes>("scopes"),
    field<&StoredClientConfig::redirect_uri>("redirect_uri")))

OW_RL_DEFINE(CredentialsRecord,
  record<CredentialsRecord>("McpOAuthCredentialsRecord",
    field<&CredentialsRecord::client_id>("client_id"),
    field<&CredentialsRecord::token_response>("token_response"),
    field<&CredentialsRecord::granted_scopes>("granted_scopes"),
    field<&CredentialsRecord::token_received_at>("token_received_at", null_when_absent),
    field<&CredentialsRecord::resource>("resource", null_when_absent)))

OW_RL_DEFINE(AuthorizationStateRecord,
  record<AuthorizationStateRecord>("McpOAuthAuthorizationStateRecord",
    field<&AuthorizationStateRecord::pkce_verifier>("pkce_verifier"),
    field<&AuthorizationStateRecord::csrf_token>("csrf_token"),
    field<&AuthorizationStateRecord::expected_issuer>("expected_issuer", null_when_absent),
    field<&AuthorizationStateRecord::require_issuer>("require_issuer"),
    field<&AuthorizationStateRecord::created_at>("created_at")))

}  // namespace ow::mcp::oauth
