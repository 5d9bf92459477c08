// The public-good Sigstore instance's trusted root, linked into the program as data (written at
// build time from the pinned npm package @sigstore/tuf by make_trusted_root.py).
#pragma once

#include <string_view>

namespace ow::extensions::sigstore {

std::string_view embedded_trusted_root_json();

}  // namespace ow::extensions::sigstore
