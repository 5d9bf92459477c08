#!/usr/bin/env bash
# Link launcher of the shipped executable: runs the link command with these C and C++ libraries
# taken from their static archives instead of their shared objects, when the archive exists.
# Each shared library costs every process its mapping, relocations and symbol look-ups at start;
# these have no other user in the process, so one copy inside the executable is safe. (fmt and
# toml++ have no archive in Debian; libstdc++ stays shared, so a static C++ library here uses the
# same runtime as the rest of the program.)
set -euo pipefail
args=()
for arg in "$@"; do
  case "$arg" in
    */libre2.so | */libpcre2-8.so | */libutf8proc.so | */libzstd.so | */libtinfo.so | */libyaml-cpp.so* | */libboost_json.so* | \
      */libboost_url.so* | */libpng16.so | */libturbojpeg.so | */libgumbo.so | */libz.so)
      archive="${arg%%.so*}.a"
      [[ -f "$archive" ]] && arg="$archive"
      ;;
  esac
  args+=("$arg")
done
exec "${args[@]}"
