// libcrypto is opened on first use (crypto_library.cpp); libcurl uses it too.
#pragma once

namespace ow::base {

// Asks OpenSSL, before anything else initialises it, not to register its clean-up at exit: that
// clean-up runs while a runtime thread that hashed may still be ending, and both free OpenSSL's
// per-thread state (seen as a double free or a crash after main returned). The process ends
// anyway. Idempotent; does nothing when libcrypto cannot be opened.
void keep_crypto_state_at_exit();

}  // namespace ow::base
