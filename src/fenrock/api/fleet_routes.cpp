// The fleet operations: read-only GETs through which an observer pages a captured catalog
// snapshot, follows the event journal from a cursor, and reads one session's projected history
// and its attachments. Each declares only its 200 answer; failures carry a FleetErrorV1 body.
#include "base/record/meta.hpp"
#include "core/state/public_history.hpp"
#include "fenrock/api/route_table.hpp"
#include "fenrock/wire/fleet.hpp"

namespace ow::fenrock::api {

namespace {

template <class T>
const rl::TypeOps& answer_of() {
  return rl::ops_of<T>();
}

constexpr std::string_view kText = R"({"type":"string"})";
constexpr std::string_view kIndex = R"({"type":"integer","minimum":0})";
constexpr std::string_view kByteCount = R"({"type":"integer","format":"int64","minimum":0})";

Operation fleet(std::string_view path, std::string_view id, std::vector<Parameter> parameters, BodyType answer) {
  return {"get", path, id, {kFleetTag}, "", "", std::move(parameters), nullptr, {{"200", "", answer}}};
}

}  // namespace

std::vector<Operation> fleet_operations() {
  return {
      fleet("/api/v1/catalog", "get_catalog",
            {{"page", "query", false, "Zero-based index of the catalog page to return; defaults to the first page.",
              kIndex},
             {"snapshot", "query", false,
              "Snapshot cursor identifying a complete catalog snapshot to read; when absent a fresh snapshot is "
              "captured.",
              R"({"$ref":"#/components/schemas/RevisionString"})"},
             {"snapshot_token", "query", false,
              "Opaque snapshot token previously issued by this endpoint; it resumes the exact catalog snapshot it was "
              "minted from.",
              R"({"$ref":"#/components/schemas/OpaqueClientToken"})"}},
            &answer_of<wire::FleetCatalogPageV1>),
      fleet("/api/v1/events", "get_events",
            {{"after", "query", false, "Event cursor to resume the journal after a previously returned position.",
              kText},
             {"expected_epoch", "query", false,
              "Fleet epoch the client already holds; requests holding a stale epoch are rejected so the client "
              "resynchronizes.",
              R"({"$ref":"#/components/schemas/SyncEpochId"})"}},
            &answer_of<wire::FleetEventsV1>),
      fleet("/api/v1/sessions/{id}/history", "get_history",
            {{"id", "path", true, "", kText},
             {"page", "query", false,
              "Zero-based index of the projected-history page to return; defaults to the first page.", kIndex},
             {"checkpoint", "query", false,
              "Checkpoint resuming a previously issued history snapshot; when absent a fresh capture is started.",
              kText},
             {"next_page", "query", false,
              "Continuation token previously issued as the response's next-page marker; it advances within the "
              "resumed snapshot.",
              kText}},
            &answer_of<wire::FleetHistoryResponseV1>),
      fleet("/api/v1/sessions/{id}/attachments/{artifact_id}", "get_attachment",
            {{"id", "path", true, "", kText},
             {"artifact_id", "path", true, "", kText},
             {"checkpoint", "query", true,
              "Required checkpoint scoping the artifact read; it must identify a history snapshot previously issued "
              "for this session. Absent or malformed values are rejected with 400 invalid_checkpoint.",
              kText},
             {"offset", "query", false, "Byte offset of the requested artifact range; defaults to 0.", kByteCount},
             {"length", "query", false,
              "Byte length of the requested artifact range; defaults to, and is capped at, 8 MiB.", kByteCount}},
            &answer_of<core::PublicAttachmentChunkV1>),
  };
}

}  // namespace ow::fenrock::api
