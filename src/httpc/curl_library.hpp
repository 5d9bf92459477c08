// libcurl is opened on first use instead of at program load: its dependency tree (TLS, GSSAPI,
// LDAP, IDN, SSH) costs every process several milliseconds and megabytes, and only the
// commands that talk HTTPS need it. The engine's calls go through the definitions in
// curl_library.cpp, so no target of ours may also link libcurl.
#pragma once

#include <string>

namespace ow::httpc {

// Opens libcurl once; the text of the failure when it cannot be loaded, else empty.
const std::string& curl_load_error();

}  // namespace ow::httpc
