// Field tables of `lsp check` and of the language-server documentation records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "cli/commands/lsp.hpp"

namespace ow::cli::commands::lsp {

OW_RL_DEFINE(ServerCheck,
  record<ServerCheck>("ServerCheck",
    field<&ServerCheck::id>("id"),
    field<&ServerCheck::command>("command"),
    field<&ServerCheck::command_aliases>("command_aliases"),
    field<&ServerCheck::origin>("origin"),
    field<&ServerCheck::file_types>("file_types"),
    field<&ServerCheck::available>("available"),
    field<&ServerCheck::disabled>("disabled"),
    field<&ServerCheck::version_check>("version_check"),
    field<&ServerCheck::superseded_by>("superseded_by")))

OW_RL_DEFINE(LspServerDoc,
  record<LspServerDoc>("LspServerDoc",
    field<&LspServerDoc::id>("id"),
    field<&LspServerDoc::command>("command"),
    field<&LspServerDoc::command_aliases>("command_aliases"),
    field<&LspServerDoc::args>("args"),
    field<&LspServerDoc::file_types>("file_types"),
    field<&LspServerDoc::root_markers>("root_markers"),
    field<&LspServerDoc::init_options>("init_options"),
    field<&LspServerDoc::weight>("weight"),
    field<&LspServerDoc::linter>("linter"),
    field<&LspServerDoc::default_disabled>("default_disabled")))

}  // namespace ow::cli::commands::lsp
