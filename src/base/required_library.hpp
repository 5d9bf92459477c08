// Shared libraries opened on first use that the program cannot do without once it needs them
// (libcrypto, ICU, md4c): each function we call is defined by a forwarder that looks the real one
// up on its first call. A missing library or function ends the process with a message naming the
// package to install, as the loader would have at start-up, since no stand-in answer is safe.
#pragma once

namespace ow::base {

// The address of `symbol` in `soname` (opened once, kept open, its symbols kept local); never null.
void* required_library_symbol(const char* soname, const char* package, const char* symbol);

}  // namespace ow::base

#define OW_REQUIRED_STRINGIFY_(x) #x
#define OW_REQUIRED_STRINGIFY(x) OW_REQUIRED_STRINGIFY_(x)

// Defines `ret name params` (declared extern "C" by the library's header) as a call of the real
// one. `name` may be a macro (ICU's versioned names); the symbol looked up is its expansion.
#define OW_REQUIRED_FORWARD(soname, package, ret, name, params, args)                                        \
  ret name params {                                                                                          \
    static const auto real = reinterpret_cast<decltype(&name)>(                                              \
        ::ow::base::required_library_symbol(soname, package, OW_REQUIRED_STRINGIFY(name)));                  \
    return real args;                                                                                        \
  }
