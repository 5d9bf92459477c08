// An operating-system error number as a value. Its display text is the symbolic name, a colon
// and the description ("ETIMEDOUT: Connection timed out"), the form user-facing messages use.
#pragma once

#include <string>

namespace ow::proc {

struct SysError {
  int code = 0;

  // The current errno.
  static SysError last();
  std::string display() const;
  friend bool operator==(const SysError&, const SysError&) = default;
};

}  // namespace ow::proc
