#include "core/wire/lsp_status.hpp"

#include "core/wire/open_text.hpp"

namespace ow::core {

namespace {
constexpr std::string_view kPool[] = {"spawning", "active", "retiring", "failed"};
constexpr std::string_view kKind[] = {"spawn",         "child_exited",    "timeout",   "initialization", "protocol",
                                      "server_error",  "pool_capacity",   "negative_cached", "cancelled", "other"};
constexpr std::string_view kPhase[] = {"initialize", "acquire", "request", "document_cleanup"};
constexpr std::string_view kOperation[] = {"initialize",       "acquire",        "open_document",  "diagnostics",
                                           "definition",       "type_definition", "implementation", "references",
                                           "document_symbol",  "workspace_symbol", "rename",        "prepare_rename",
                                           "custom_request",   "other"};
using wire_text::open_from;
using wire_text::open_str;
}  // namespace

std::string_view as_str(const LspFailureKindV1& v) { return open_str(v, kKind); }
std::string_view as_str(const LspFailurePhaseV1& v) { return open_str(v, kPhase); }
std::string_view as_str(const LspFailureOperationV1& v) { return open_str(v, kOperation); }

LspPoolState from_wire(LspPoolStateWire w) { return open_from<LspPoolStateKnown>(std::move(w.text), kPool); }
LspFailureKindV1 from_wire(LspFailureKindV1Wire w) { return open_from<LspFailureKindKnown>(std::move(w.text), kKind); }
LspFailurePhaseV1 from_wire(LspFailurePhaseV1Wire w) {
  return open_from<LspFailurePhaseKnown>(std::move(w.text), kPhase);
}
LspFailureOperationV1 from_wire(LspFailureOperationV1Wire w) {
  return open_from<LspFailureOperationKnown>(std::move(w.text), kOperation);
}
LspPoolStateWire to_wire(const LspPoolState& v) { return {std::string(open_str(v, kPool))}; }
LspFailureKindV1Wire to_wire(const LspFailureKindV1& v) { return {std::string(as_str(v))}; }
LspFailurePhaseV1Wire to_wire(const LspFailurePhaseV1& v) { return {std::string(as_str(v))}; }
LspFailureOperationV1Wire to_wire(const LspFailureOperationV1& v) { return {std::string(as_str(v))}; }

}  // namespace ow::core
