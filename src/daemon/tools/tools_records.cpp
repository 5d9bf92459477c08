// Field tables of the file tools' inputs.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_edit_hashline.hpp"
#include "daemon/tools/cwd_stack_tools.hpp"
#include "daemon/tools/file_delete.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/file_read_hashline.hpp"
#include "daemon/tools/file_write.hpp"
#include "daemon/tools/glob.hpp"
#include "daemon/tools/grep.hpp"

namespace ow::daemon::tools {

OW_RL_DEFINE(FileReadInput,
  record<FileReadInput>("FileReadInput",
    field<&FileReadInput::path>("path"),
    field<&FileReadInput::offset>("offset"),
    field<&FileReadInput::limit>("limit"),
    field<&FileReadInput::max_bytes>("max_bytes"),
    field<&FileReadInput::mode>("mode")))

OW_RL_DEFINE(FileEditInput,
  record<FileEditInput>("FileEditInput",
    field<&FileEditInput::path>("path"),
    field<&FileEditInput::old_string>("old_string"),
    field<&FileEditInput::new_string>("new_string"),
    field<&FileEditInput::replace_all>("replace_all"),
    field<&FileEditInput::occurrence>("occurrence")))

OW_RL_DEFINE(FileWriteInput,
  record<FileWriteInput>("FileWriteInput",
    field<&FileWriteInput::path>("path"),
    field<&FileWriteInput::content>("content")))

OW_RL_DEFINE(PushdInput,
  record<PushdInput>("PushdInput",
    field<&PushdInput::path>("path")))

OW_RL_DEFINE(FileDeleteInput,
  record<FileDeleteInput>("FileDeleteInput",
    field<&FileDeleteInput::path>("path")))

OW_RL_DEFINE(GlobPathInput,
  untagged<&GlobPathInput::v>("GlobPathInput",
    alt<0>("One", "One", newtype_of<std::string>),
    alt<1>("Many", "Many", newtype_of<std::vector<std::string>>)))

OW_RL_DEFINE(SymlinkMode,
  string_enum<SymlinkMode>("SymlinkMode",
    value(SymlinkMode::none, "none"), value(SymlinkMode::internal, "internal"), value(SymlinkMode::all, "all")))

OW_RL_DEFINE(GlobInput,
  record<GlobInput>("GlobInput",
    field<&GlobInput::pattern>("pattern"),
    field<&GlobInput::path>("path"),
    field<&GlobInput::max_results>("max_results"),
    field<&GlobInput::respect_ignore_files>("respect_ignore_files"),
    field<&GlobInput::include_hidden>("include_hidden"),
    field<&GlobInput::symlink_mode>("symlink_mode")))

OW_RL_DEFINE(GrepPatternInput,
  untagged<&GrepPatternInput::v>("GrepPatternInput",
    alt<0>("One", "One", newtype_of<std::string>),
    alt<1>("Many", "Many", newtype_of<std::vector<std::string>>)))

OW_RL_DEFINE(GrepPathInput,
  untagged<&GrepPathInput::v>("GrepPathInput",
    alt<0>("One", "One", newtype_of<std::string>),
    alt<1>("Many", "Many", newtype_of<std::vector<std::string>>)))

OW_RL_DEFINE(GrepInput,
  record<GrepInput>("GrepInput",
    field<&GrepInput::pattern>("pattern"),
    field<&GrepInput::path>("path"),
    field<&GrepInput::include>("include"),
    field<&GrepInput::context_lines>("context_lines"),
    field<&GrepInput::max_results>("max_results"),
    field<&GrepInput::respect_ignore_files>("respect_ignore_files"),
    field<&GrepInput::include_hidden>("include_hidden")))

OW_RL_DEFINE(FileReadHashlineInput,
  record<FileReadHashlineInput>("FileReadHashlineInput",
    field<&FileReadHashlineInput::path>("path"),
    field<&FileReadHashlineInput::offset>("offset"),
    field<&FileReadHashlineInput::limit>("limit"),
    field<&FileReadHashlineInput::max_bytes>("max_bytes"),
    field<&FileReadHashlineInput::start>("start"),
    field<&FileReadHashlineInput::end>("end"),
    field<&FileReadHashlineInput::mode>("mode")))

OW_RL_DEFINE(FileEditHashlineInput,
  record<FileEditHashlineInput>("FileEditHashlineInput",
    deny_unknown_fields,
    field<&FileEditHashlineInput::path>("path"),
    field<&FileEditHashlineInput::edits>("edits")))

}  // namespace ow::daemon::tools
