// Public cursors: "s.<epoch>.<base-36 revision>.<expiry>.<8 characters of the signature>",
// a short signed name of one revision of one authority, valid for ten minutes. A full signed
// cursor token with the same claims is accepted as well. Cursors hold no authority state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sync/authority_state.hpp"

namespace ow::daemon::sync {

std::string base36(std::uint64_t value);
// Digits "0"-"9" and "a"-"z" only, at least one, within 64 bits.
std::optional<std::uint64_t> parse_base36(std::string_view text);

// The compact cursor of `revision`, minted now; errors are the token codec's minting text or
// "sync cursor token invalid".
std::expected<core::RevisionString, std::string> public_cursor(const AuthorityState& state, std::uint64_t revision,
                                                               base::Timestamp now);

// The retained records after the cursor, oldest first (every retained record without one). The
// list shares the journal's records: a replay copies no record.
std::expected<std::vector<SharedSyncRecord>, core::ClientProtocolError> replay_records(
    AuthorityState& state, const std::optional<std::string>& cursor, base::Timestamp now);

}  // namespace ow::daemon::sync
