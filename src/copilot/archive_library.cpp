// libarchive is opened on first use instead of at program load: with the compression and XML
// libraries it pulls in, mapping and relocating it cost every process about two milliseconds,
// and only unpacking a pinned CLI release reads an archive. The functions we call are defined
// here and forwarded; a new one needs its line below (the linker names it otherwise). A missing
// library ends the process with the package to install, as the loader would have at start-up.
#include <archive.h>
#include <archive_entry.h>

#include "base/required_library.hpp"

namespace {

void* archive_symbol(const char* name) { return ow::base::required_library_symbol("libarchive.so.13", "libarchive13", name); }

}  // namespace

extern "C" {

OW_FORWARD_THROUGH(archive_symbol, struct archive*, archive_read_new, (void), ())
OW_FORWARD_THROUGH(archive_symbol, int, archive_read_free, (struct archive * a), (a))
OW_FORWARD_THROUGH(archive_symbol, int, archive_read_support_filter_gzip, (struct archive * a), (a))
OW_FORWARD_THROUGH(archive_symbol, int, archive_read_support_format_tar, (struct archive * a), (a))
OW_FORWARD_THROUGH(archive_symbol, const char*, archive_error_string, (struct archive * a), (a))
OW_FORWARD_THROUGH(archive_symbol, int, archive_read_open_fd, (struct archive * a, int fd, size_t block_size),
                   (a, fd, block_size))
OW_FORWARD_THROUGH(archive_symbol, int, archive_read_next_header, (struct archive * a, struct archive_entry** entry),
                   (a, entry))
OW_FORWARD_THROUGH(archive_symbol, const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))
OW_FORWARD_THROUGH(archive_symbol, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))
OW_FORWARD_THROUGH(archive_symbol, la_ssize_t, archive_read_data, (struct archive * a, void* buffer, size_t size),
                   (a, buffer, size))

}  // extern "C"
