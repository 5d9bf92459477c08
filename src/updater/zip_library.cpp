// libzip is opened on first use, like libcurl and libcrypto: it links libcrypto itself, and
// only an update reads an archive. The libzip functions the extraction calls are defined here
// and forwarded; a new one needs its line below.
#include <zip.h>

#include "base/required_library.hpp"

namespace ow::updater {
namespace {

void* zip_symbol(const char* name) { return base::required_library_symbol("libzip.so.4", "libzip4", name); }

}  // namespace
}  // namespace ow::updater

#define OW_ZIP_FORWARD(ret, name, params, args) OW_FORWARD_THROUGH(::ow::updater::zip_symbol, ret, name, params, args)

extern "C" {
OW_ZIP_FORWARD(zip_source_t*, zip_source_buffer_create, (const void* data, zip_uint64_t len, int freep, zip_error_t* error),
               (data, len, freep, error))
OW_ZIP_FORWARD(void, zip_source_free, (zip_source_t * source), (source))
OW_ZIP_FORWARD(zip_t*, zip_open_from_source, (zip_source_t * source, int flags, zip_error_t* error), (source, flags, error))
OW_ZIP_FORWARD(void, zip_discard, (zip_t * archive), (archive))
OW_ZIP_FORWARD(zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags))
OW_ZIP_FORWARD(const char*, zip_get_name, (zip_t * archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
OW_ZIP_FORWARD(int, zip_file_get_external_attributes,
               (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys, zip_uint32_t* attributes),
               (archive, index, flags, opsys, attributes))
OW_ZIP_FORWARD(zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
OW_ZIP_FORWARD(zip_int64_t, zip_fread, (zip_file_t * file, void* buffer, zip_uint64_t length), (file, buffer, length))
OW_ZIP_FORWARD(int, zip_fclose, (zip_file_t * file), (file))
OW_ZIP_FORWARD(const char*, zip_file_strerror, (zip_file_t * file), (file))
OW_ZIP_FORWARD(const char*, zip_strerror, (zip_t * archive), (archive))
OW_ZIP_FORWARD(void, zip_error_init, (zip_error_t * error), (error))
OW_ZIP_FORWARD(void, zip_error_fini, (zip_error_t * error), (error))
OW_ZIP_FORWARD(const char*, zip_error_strerror, (zip_error_t * error), (error))
}
