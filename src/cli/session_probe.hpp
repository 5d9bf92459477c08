// Whether a terminal interface is attached to a live daemon: the probe loop (GET /tui-attachment,
// retried while the daemon is unreachable but its process runs), its deadline, and the verdicts
// the sessions listing and the session picker draw from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "client/http_client.hpp"
#include "core/ids/session_record.hpp"
#include "rt/runtime.hpp"

namespace ow::cli {

enum class AttachmentState : std::uint8_t { attached, unattached, unknown };
std::string_view attachment_state_label(AttachmentState state);  // "Attached", "Unattached", "Unknown"

// What the probe loop found; dead: the daemon's process is known to be gone.
enum class ProbeVerdict : std::uint8_t { attached, unattached, unknown, dead };

inline constexpr std::chrono::seconds kAttachmentProbeDeadline{2};

// The loop under `deadline`; an expired deadline is unknown, with a warning.
ProbeVerdict probe_tui_attachment(rt::Runtime& runtime, std::chrono::nanoseconds deadline, client::HttpClient http,
                                  const core::SessionRecord& record);

// Unknown without a runtime, for a Fenrock-managed record and when no client can be built;
// otherwise the probe's verdict, dead counting as unknown.
AttachmentState listing_attachment_state(const core::SessionRecord& record, rt::Runtime* runtime);

enum class PickerAttachment : std::uint8_t { exited, live_no_interface, live_interface_attached, live_unknown };

PickerAttachment picker_attachment_verdict(const core::SessionId& id, bool is_live,
                                           const std::filesystem::path& sessions_dir, rt::Runtime* runtime);

}  // namespace ow::cli
