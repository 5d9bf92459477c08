// libgit2 is opened on first use instead of at program load: with its dependencies (GSSAPI,
// Kerberos, mbed TLS, libssh2, PCRE2) it cost every process about a dozen libraries, and only
// the branch lookup needs it. The calls go through the definitions in git_library.cpp, so no
// target of ours may also link libgit2.
#pragma once

#include <string>

namespace ow::daemon::source_control {

// Opens libgit2 once; the text of the failure when it cannot be loaded, else empty.
const std::string& git_library_load_error();

}  // namespace ow::daemon::source_control
