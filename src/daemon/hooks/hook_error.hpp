// The errors of loading hook files and of running a hook through an executor.
#pragma once

#include <string>

namespace ow::daemon::hooks {

struct HookError {
  enum class Kind {
    Io,
    Json,
    InvalidHooksFile,
    NegationTargetNotFound,
    UnknownEvent,
    UnsupportedAsyncField,
    GlobParse,
    InvalidGlob,
    UnknownExtensionExport,
    HookExportWrongKind,
  };
  Kind kind = Kind::Io;
  // The wrapped error's text, the path, the target, the event or the hook, by kind.
  std::string detail;
  // InvalidGlob: the glob error's text.
  std::string error;
  // The hooks file the loader found the error in; empty when it is not one file's. The display
  // text then begins with it, so that a user knows which of the two files to mend.
  std::string file;
  std::string display() const;
};

}  // namespace ow::daemon::hooks
