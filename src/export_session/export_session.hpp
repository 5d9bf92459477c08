// `ostrawind export-session`: one stored session as a standalone HTML page with its own style
// sheet and no script. Only reads the session (no lock, nothing written inside its directory);
// the file appears at its destination in one step or not at all, and never through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/file_ops.hpp"
#include "core/message/message.hpp"
#include "export_session/args.hpp"
#include "export_session/tool_view.hpp"

namespace ow::export_session {

// Success prints nothing; the error is the message to show.
std::expected<void, std::string> run(const ExportSessionArgs& args);

// The whole page.
std::string build_page(std::string_view title, const core::SessionId& id, std::span<const core::Message> messages,
                       const SessionDirs& dirs);

// The title shown: the recorded one (overridden, else inferred; blank counts as absent), else
// the first line of the first non-blank prompt, else "Ostrawind session".
std::string choose_title(const std::optional<std::string>& overridden, const std::optional<std::string>& inferred,
                         std::span<const core::Message> messages);

// Joined onto the current directory when relative, then normalised lexically.
std::expected<std::filesystem::path, std::string> absolute_normalized_path(const std::filesystem::path& path);

// Read-only, a final symbolic link not followed, and a regular file ("{label} is not a
// regular file" otherwise).
std::expected<base::UniqueFd, std::string> open_regular_file_nofollow(const std::filesystem::path& path,
                                                                      std::string_view label);

// Same device and inode, links followed; any inspection error gives false.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ow::export_session
