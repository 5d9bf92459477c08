#include "extensions/sigstore/embedded_root.hpp"

extern "C" {
extern const char ow_sigstore_trusted_root[];
extern const char ow_sigstore_trusted_root_end[];
}

namespace ow::extensions::sigstore {

std::string_view embedded_trusted_root_json() {
  return {ow_sigstore_trusted_root, static_cast<std::size_t>(ow_sigstore_trusted_root_end - ow_sigstore_trusted_root)};
}

}  // namespace ow::extensions::sigstore
