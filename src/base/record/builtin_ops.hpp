// The field tables of the builtin member types (scalars, text, bytes, timestamps, generic
// JSON, raw JSON text) and the codecs chosen per field with `with(...)`. Light on purpose:
// api.hpp includes it so that these types read and write without meta.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/record/decl.hpp"

namespace ow::rl {

const TypeOps& ow_rl_ops(tag_t<bool>);
const TypeOps& ow_rl_ops(tag_t<std::int32_t>);
const TypeOps& ow_rl_ops(tag_t<std::int64_t>);
const TypeOps& ow_rl_ops(tag_t<std::uint8_t>);
const TypeOps& ow_rl_ops(tag_t<std::uint16_t>);
const TypeOps& ow_rl_ops(tag_t<std::uint32_t>);
const TypeOps& ow_rl_ops(tag_t<std::uint64_t>);
const TypeOps& ow_rl_ops(tag_t<float>);
const TypeOps& ow_rl_ops(tag_t<double>);
const TypeOps& ow_rl_ops(tag_t<std::string>);
const TypeOps& ow_rl_ops(tag_t<std::filesystem::path>);
const TypeOps& ow_rl_ops(tag_t<Bytes>);
const TypeOps& ow_rl_ops(tag_t<Timestamp>);
const TypeOps& ow_rl_ops(tag_t<Json>);
const TypeOps& ow_rl_ops(tag_t<RawJson>);

// Codecs chosen per field with `with(...)`.
const TypeOps& timestamp_offset_style();   // "+00:00" instead of "Z"
const TypeOps& usize_ops();                // a std::uint64_t documented as usize

}  // namespace ow::rl
