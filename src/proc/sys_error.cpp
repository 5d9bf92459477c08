#include "proc/sys_error.hpp"

#include <cerrno>
#include <cstring>

namespace ow::proc {

SysError SysError::last() { return SysError{errno}; }

std::string SysError::display() const {
  const char* name = ::strerrorname_np(code);
  std::string out = name ? name : "E" + std::to_string(code);
  out += ": ";
  out += ::strerror(code);
  return out;
}

}  // namespace ow::proc
