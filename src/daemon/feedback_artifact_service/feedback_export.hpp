// The copy of a session history log that may leave the machine with a feedback report: marked
// as not replayable, with provider-native compaction state and raw Copilot reasoning payloads
// withheld, and every other line passed through byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace ow::daemon::feedback_export {

inline constexpr std::string_view kExportManifestLine =
    R"({"type":"feedback_export_manifest_v1","replayable":false,"canonical":false,)"
    R"("note":"Exported copy: native encrypted continuations are removed; not a replayable session source."})";

// Pure: never fails, touches no file.
std::string redact_history_for_export(std::string_view log);

// The replacement for one record (a record's `message`, or a whole record), or nullopt when it
// needs no change.
std::optional<boost::json::value> redact_export_record(const boost::json::value& value);

}  // namespace ow::daemon::feedback_export
