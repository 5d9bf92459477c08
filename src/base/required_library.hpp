// Shared libraries opened on first use that the program cannot do without once it needs them
// (libcrypto): each function we call is defined by a forwarder that looks the real one
// up on its first call. A missing library or function ends the process with a message naming the
// package to install, as the loader would have at start-up, since no stand-in answer is safe.
#pragma once

#include <string>

namespace ow::base {

// The address of `symbol` in `soname` (opened once, kept open, its symbols kept local); never null.
void* required_library_symbol(const char* soname, const char* package, const char* symbol);

// A shared library the program can go on without (libcurl, libgit2): opened once, kept open, its
// symbols kept local. `error` is empty while every function asked for was found; otherwise it
// names the package to install.
struct OptionalLibrary {
  void* handle = nullptr;
  const char* soname = "";
  std::string error;

  template <typename F>
  void bind(const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(name));
    if (slot == nullptr && error.empty()) error = std::string(soname) + " has no " + name;
  }

 private:
  void* symbol(const char* name) const;
};

// `what` names the library in the error ("libcurl could not be loaded (...); install the libcurl4 package").
OptionalLibrary open_optional_library(const char* soname, const char* what, const char* package);

}  // namespace ow::base

#define OW_REQUIRED_STRINGIFY_(x) #x
#define OW_REQUIRED_STRINGIFY(x) OW_REQUIRED_STRINGIFY_(x)

// Defines `ret name params` (declared extern "C" by the library's header) as a call of the real
// one, which `lookup(symbol)` (required_library_symbol with the library's names) finds on the
// first call. `name` may be a macro; the symbol looked up is its expansion.
#define OW_FORWARD_THROUGH(lookup, ret, name, params, args)                                          \
  ret name params {                                                                                  \
    static const auto real = reinterpret_cast<decltype(&name)>(lookup(OW_REQUIRED_STRINGIFY(name))); \
    return real args;                                                                                \
  }

