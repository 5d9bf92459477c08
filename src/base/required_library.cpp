#include "base/required_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ow::base {

namespace {

[[noreturn]] void missing(const std::string& what, const char* package) {
  const std::string text = "ostrawind: " + what + "; install the " + package + " package\n";
  // Best effort: the process ends either way.
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
  }
  std::_Exit(127);
}

}  // namespace

void* required_library_symbol(const char* soname, const char* package, const char* symbol) {
  // dlopen counts references, so a second open of the same library is cheap and never closed.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    missing(std::string(soname) + " could not be loaded (" + (why ? why : "no reason given") + ")", package);
  }
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) missing(std::string(soname) + " has no " + symbol, package);
  return address;
}

void* OptionalLibrary::symbol(const char* name) const {
  return handle == nullptr ? nullptr : ::dlsym(handle, name);
}

OptionalLibrary open_optional_library(const char* soname, const char* what, const char* package) {
  OptionalLibrary library;
  library.soname = soname;
  library.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* why = ::dlerror();
    library.error = std::string(what) + " could not be loaded (" + (why ? why : soname) + "); install the " +
                    package + " package";
  }
  return library;
}

}  // namespace ow::base
