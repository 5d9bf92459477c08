// The tables and records of `ostrawind sessions`: the live listing (one registry record and its
// attachment state per row, children under their parents) and the listing of every stored
// session.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/cli_types.hpp"
#include "cli/session_probe.hpp"
#include "core/ids/session_record.hpp"
#include "daemon/process_files/session_discovery.hpp"

namespace ow::cli {

OW_RL_DECLARE(AttachmentState);

// The record's own keys at the top level, then attachment_state.
struct SessionListEntry {
  core::SessionRecord record;
  AttachmentState attachment_state = AttachmentState::unknown;
};
OW_RL_DECLARE(SessionListEntry);

// The text and as many blanks as its display width falls short of `width` (wide characters
// count two); a wider text is returned whole.
std::string pad_to_width(std::string_view text, std::size_t width);
// Code points below U+0020 and from U+007F to U+009F become blanks.
std::string replace_control_characters(std::string_view text);
// A text wider than `width` columns: its longest prefix of at most width - 1 columns and "…".
std::string fit_to_width(std::string_view text, std::size_t width);

// The header, then each entry whose parent is not listed (as "[orphaned] <id>" when it names
// one), each followed by its children, two more blanks per level. An entry that no walk from
// the top reaches (a cycle of parents) is still written, as orphaned.
std::string render_live_table(const std::vector<SessionListEntry>& entries);
// A machine format's document and its line feed, or "failed to serialize: {}".
std::expected<std::string, std::string> machine_document(const std::vector<SessionListEntry>& entries,
                                                         OutputFormat format);
std::expected<std::string, std::string> machine_document(
    const std::vector<daemon::session_discovery::SessionSummary>& sessions, OutputFormat format);

std::string render_all_table(const std::vector<daemon::session_discovery::SessionSummary>& sessions);

}  // namespace ow::cli
