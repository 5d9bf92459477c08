// Field tables of the file tools' inputs.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_read.hpp"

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

}  // namespace ow::daemon::tools
