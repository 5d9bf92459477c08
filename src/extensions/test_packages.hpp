// Test packages written byte by byte: ustar headers with any field the test wants wrong, and
// gzip members through zlib. Only tests include this.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ow::extensions::testing {

struct TarEntry {
  std::string name;
  std::string data;
  char flag = '0';
  std::string prefix;                    // written only with the ustar magic
  bool gnu_magic = false;                // "ustar  \0" instead of "ustar\0" "00"
  std::optional<std::string> size_text;  // replaces the octal size field (12 bytes at most)
  std::optional<std::string> checksum_text;  // replaces the computed checksum (8 bytes at most)
  std::optional<std::uint64_t> declared_size;  // size field value, when it differs from the data
};

inline void put(std::string& block, std::size_t offset, std::string_view text) {
  block.replace(offset, text.size(), text);
}

inline std::string tar_header(const TarEntry& e) {
  std::string h(512, '\0');
  put(h, 0, e.name.substr(0, 100));
  put(h, 100, "0000644");
  put(h, 108, "0000000");
  put(h, 116, "0000000");
  char size[16];
  std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(e.declared_size.value_or(e.data.size())));
  put(h, 124, e.size_text ? *e.size_text : std::string(size));
  put(h, 136, "00000000000");
  h[156] = e.flag;
  if (e.gnu_magic) {
    put(h, 257, std::string_view("ustar  \0", 8));
  } else {
    put(h, 257, std::string_view("ustar\0" "00", 8));
  }
  put(h, 345, e.prefix.substr(0, 155));
  if (e.checksum_text) {
    put(h, 148, *e.checksum_text);
  } else {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(h[i]);
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    put(h, 148, std::string(text, 6) + std::string("\0 ", 2));
  }
  return h;
}

inline std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// Header and padded data of one entry.
inline std::string tar_entry(const TarEntry& e) { return tar_header(e) + padded(e.data); }

inline std::string end_blocks() { return std::string(1024, '\0'); }

inline std::string tar(std::initializer_list<TarEntry> entries) {
  std::string out;
  for (const TarEntry& e : entries) out += tar_entry(e);
  return out + end_blocks();
}

// One gzip member.
inline std::string gzip(std::string_view data, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

inline std::string package(std::initializer_list<TarEntry> entries) { return gzip(tar(entries)); }

}  // namespace ow::extensions::testing
