// Field tables of the session, file and virtual-file bodies and the history item meta.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/wire_codecs.hpp"

namespace ow::core {

OW_RL_DEFINE(SessionTitleRequest,
  record<SessionTitleRequest>("SessionTitleRequest",
    doc("Body of `POST /title` requests.\n\n"
        "An empty or whitespace-only title clears the operator override and reverts\n"
        "the effective title to the inferred title (or to the default when there is\n"
        "none). A non-empty value sets the override, which takes precedence over any\n"
        "inferred title."),
    field<&SessionTitleRequest::title>("title")))

OW_RL_DEFINE(SessionTitleResponse,
  record<SessionTitleResponse>("SessionTitleResponse",
    doc("Body of the 200 response from `POST /title`.\n\n"
        "`title` is the effective title after the request was applied (the override\n"
        "wins, else the inferred title, else the default derived from source control).\n"
        "`overridden` is true when an operator override is active and false when the\n"
        "effective title comes from the inferred title or the default."),
    field<&SessionTitleResponse::title>("title", doc("The effective title after applying the request.")),
    field<&SessionTitleResponse::overridden>("overridden", default_on_read,
      doc("Whether an operator override is currently active.")),
    field<&SessionTitleResponse::title_applied>("title_applied",
      doc("Whether the effective title is operator-set or inferred rather than the\n"
          "default derived from source control. Daemons of earlier versions omit it.")),
    field<&SessionTitleResponse::resulting_cursor>("resulting_cursor",
      doc("Committed sync cursor after the title change.")),
    field<&SessionTitleResponse::target_revision>("target_revision",
      doc("Authority revision targeted by this change."))))

OW_RL_DEFINE(SessionStarResponse,
  record<SessionStarResponse>("SessionStarResponse",
    doc("Body of the 200 response from `POST /session/star`. The route is a toggle\n"
        "without a request body: every call flips the session's persisted `starred`\n"
        "flag and the response echoes the new value."),
    field<&SessionStarResponse::starred>("starred")))

OW_RL_DEFINE(ClientContextRequest,
  record<ClientContextRequest>("ClientContextRequest",
    doc("Body of `POST /client-context` requests.\n\n"
        "Both fields are optional. An absent field leaves the recorded value\n"
        "unchanged; a present value overwrites it. An empty `harness_type` clears the\n"
        "harness type, and an empty `orchestrators` list clears the orchestrator list,\n"
        "which attaching clients use to replace a stale set left by an earlier client."),
    field<&ClientContextRequest::harness_type>("harness_type",
      doc("Kind of client driving the session, free text such as `tui` or `exec`.")),
    field<&ClientContextRequest::orchestrators>("orchestrators",
      doc("Terminal orchestrator environments the client detected (tmux, zellij, ...);\n"
          "a present list replaces the whole set."))))

OW_RL_DEFINE(ClientContextResponse,
  record<ClientContextResponse>("ClientContextResponse",
    doc("Body of the 200 response from `POST /client-context`: the values as applied."),
    field<&ClientContextResponse::harness_type>("harness_type",
      doc("The applied harness type; empty when cleared or never set.")),
    field<&ClientContextResponse::orchestrators>("orchestrators",
      doc("The applied orchestrator list, sorted and without duplicates."))))

OW_RL_DEFINE(FileCatalogResponse,
  record<FileCatalogResponse>("FileCatalogResponse",
    doc("Body of `GET /files`: the project's file and directory entries the daemon can\n"
        "see, as project-relative paths. Directories carry a trailing `/` so they can\n"
        "be told from files in one list. Dotfiles and the project's private\n"
        "configuration directory are always left out. Responses without a query, or\n"
        "with an empty one, keep alphabetical order; a non-empty query ranks matches\n"
        "by basename-exact, basename-prefix, path-segment-prefix, then whole-path\n"
        "substring, alphabetically within each tier, before the query limit applies."),
    field<&FileCatalogResponse::files>("files",
      doc("Project-relative paths, directories with a trailing `/`; in browse mode the\n"
          "bare names of the browsed directory's children.")),
    field<&FileCatalogResponse::truncated>("truncated", skip_if_false,
      doc("True when the walk budget or the query-match limit was reached before all\n"
          "matching entries could be returned.")),
    field<&FileCatalogResponse::visited_entries>("visited_entries", with(optional_usize),
      doc("Number of file-system entries the walker visited; for diagnostics.")),
    field<&FileCatalogResponse::building>("building", skip_if_false,
      doc("True while the catalog cache is cold and a background build is in progress;\n"
          "retry the same query shortly."))))

OW_RL_DEFINE(VfsIndexEntry,
  record<VfsIndexEntry>("VfsIndexEntry",
    doc("One entry in a shipped-resource VFS directory index."),
    field<&VfsIndexEntry::name>("name", doc("Entry name without the directory path prefix.")),
    field<&VfsIndexEntry::is_dir>("is_dir", doc("Whether the entry is a directory."))))

OW_RL_DEFINE(VfsIndexResponse,
  record<VfsIndexResponse>("VfsIndexResponse",
    doc("Body of `GET /vfs`."),
    field<&VfsIndexResponse::path>("path", doc("Normalized path of the listed directory; absent for the root.")),
    field<&VfsIndexResponse::entries>("entries", doc("The directory's entries, sorted by name."))))

OW_RL_DEFINE(VfsContentResponse,
  record<VfsContentResponse>("VfsContentResponse",
    doc("Body of `GET /vfs/content`."),
    field<&VfsContentResponse::path>("path", doc("Normalized path of the shipped file.")),
    field<&VfsContentResponse::content>("content", doc("Exact UTF-8 content of the shipped file."))))

OW_RL_DEFINE(HistoryItemMeta,
  record<HistoryItemMeta>("HistoryItemMeta",
    field<&HistoryItemMeta::projected_index>("projected_index", with(rl::usize_ops)),
    field<&HistoryItemMeta::raw_history_index>("raw_history_index", null_when_absent, with(optional_usize)),
    field<&HistoryItemMeta::item_id>("item_id")))

}  // namespace ow::core
