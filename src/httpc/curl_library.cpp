#include "httpc/curl_library.hpp"

#include <cstdarg>

// The type-checking macros of curl.h would rename the calls defined below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "base/crypto_library.hpp"
#include "base/required_library.hpp"

namespace ow::httpc {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct CurlApi {
  std::string error;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_pause)(CURL*, int) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
};

CurlApi load() {
  CurlApi api;
  // libcurl initialises OpenSSL in curl_global_init; ours must come first to take effect.
  base::keep_crypto_state_at_exit();
  base::OptionalLibrary library = base::open_optional_library(kLibrary, "libcurl", "libcurl4");
  // Kept open for the life of the process; a library that did not open binds nothing.
  library.bind("curl_global_init", api.global_init);
  library.bind("curl_easy_init", api.easy_init);
  library.bind("curl_easy_cleanup", api.easy_cleanup);
  library.bind("curl_easy_setopt", api.easy_setopt);
  library.bind("curl_easy_getinfo", api.easy_getinfo);
  library.bind("curl_easy_pause", api.easy_pause);
  library.bind("curl_easy_strerror", api.easy_strerror);
  library.bind("curl_slist_append", api.slist_append);
  library.bind("curl_slist_free_all", api.slist_free_all);
  library.bind("curl_multi_init", api.multi_init);
  library.bind("curl_multi_add_handle", api.multi_add_handle);
  library.bind("curl_multi_remove_handle", api.multi_remove_handle);
  library.bind("curl_multi_perform", api.multi_perform);
  library.bind("curl_multi_poll", api.multi_poll);
  library.bind("curl_multi_wakeup", api.multi_wakeup);
  library.bind("curl_multi_setopt", api.multi_setopt);
  library.bind("curl_multi_info_read", api.multi_info_read);
  library.bind("curl_multi_strerror", api.multi_strerror);
  api.error = library.error;
  return api;
}

const CurlApi& api() {
  static const CurlApi loaded = load();
  return loaded;
}

bool usable() { return api().error.empty(); }

}  // namespace

const std::string& curl_load_error() { return api().error; }

}  // namespace ow::httpc

using ow::httpc::api;
using ow::httpc::usable;

// Without the library every call fails the way libcurl itself reports an unusable handle.
extern "C" {

CURLcode curl_global_init(long flags) { return usable() ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return usable() ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (usable()) api().easy_cleanup(handle);
}

// The one variadic argument is a long, a curl_off_t or a pointer, by the option's number range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!usable()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = api().easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = api().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = api().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every information kind takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!usable()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = api().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return usable() ? api().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return usable() ? api().easy_strerror(code) : ow::httpc::curl_load_error().c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return usable() ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (usable()) api().slist_free_all(list);
}

CURLM* curl_multi_init(void) { return usable() ? api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return usable() ? api().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return usable() ? api().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return usable() ? api().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  return usable() ? api().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

// Multi options take a long or a pointer, by the option's number range.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!usable()) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = api().multi_setopt(multi, option, va_arg(args, long));
  } else {
    result = api().multi_setopt(multi, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return usable() ? api().multi_wakeup(multi) : CURLM_BAD_HANDLE; }

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return usable() ? api().multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return usable() ? api().multi_strerror(code) : ow::httpc::curl_load_error().c_str();
}

}  // extern "C"
