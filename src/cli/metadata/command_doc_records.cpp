// Field tables of the command metadata document: every field is written, an absent one as null.
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "cli/metadata/command_doc.hpp"

namespace ow::cli::metadata {

OW_RL_DEFINE(ArgumentKind,
  string_enum<ArgumentKind>("ArgumentKind",
    value(ArgumentKind::flag, "flag"),
    value(ArgumentKind::option, "option"),
    value(ArgumentKind::positional, "positional")))

OW_RL_DEFINE(PossibleValueDoc,
  record<PossibleValueDoc>("PossibleValueDoc",
    field<&PossibleValueDoc::name>("name"),
    field<&PossibleValueDoc::aliases>("aliases"),
    field<&PossibleValueDoc::help>("help", null_when_absent)))

OW_RL_DEFINE(ArgumentDoc,
  record<ArgumentDoc>("ArgumentDoc",
    field<&ArgumentDoc::id>("id"),
    field<&ArgumentDoc::kind>("kind"),
    field<&ArgumentDoc::short_name>("short", null_when_absent),
    field<&ArgumentDoc::long_name>("long", null_when_absent),
    field<&ArgumentDoc::aliases>("aliases"),
    field<&ArgumentDoc::visible_aliases>("visible_aliases"),
    field<&ArgumentDoc::value_names>("value_names"),
    field<&ArgumentDoc::possible_values>("possible_values"),
    field<&ArgumentDoc::help>("help", null_when_absent),
    field<&ArgumentDoc::long_help>("long_help", null_when_absent),
    field<&ArgumentDoc::required>("required"),
    field<&ArgumentDoc::multiple>("multiple"),
    field<&ArgumentDoc::action>("action"),
    field<&ArgumentDoc::default_values>("default_values")))

OW_RL_DEFINE(CommandDoc,
  record<CommandDoc>("CommandDoc",
    field<&CommandDoc::name>("name"),
    field<&CommandDoc::path>("path"),
    field<&CommandDoc::aliases>("aliases"),
    field<&CommandDoc::visible_aliases>("visible_aliases"),
    field<&CommandDoc::about>("about", null_when_absent),
    field<&CommandDoc::long_about>("long_about", null_when_absent),
    field<&CommandDoc::version>("version", null_when_absent),
    field<&CommandDoc::arguments>("arguments"),
    field<&CommandDoc::subcommands>("subcommands")))

}  // namespace ow::cli::metadata
