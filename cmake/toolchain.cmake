# Compiler launcher, linker and warning flags shared by every target.

find_program(OW_CCACHE ccache)
if(OW_CCACHE)
  # Paths relative to the checkout so another clone (CI) hits the same cache entries.
  set(ow_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${OW_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ow_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ow_launcher})
endif()

find_program(OW_MOLD mold)
if(OW_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Debug info in relative form keeps object files identical across checkouts; compressed, since
# uncompressed debug sections make one build tree several gigabytes.
add_compile_options(-gz=zlib)
add_link_options(-Wl,--compress-debug-sections=zlib)
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

set(OW_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(OW_WERROR)
  list(APPEND OW_WARNINGS -Werror)
endif()

if(OW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -O1 -g)
  add_link_options(-fsanitize=thread)
elseif(OW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
elseif(OW_SANITIZE STREQUAL "fuzzer")
  # libFuzzer coverage plus ASan and UBSan everywhere; fuzz targets link -fsanitize=fuzzer.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OW_SANITIZE=fuzzer needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT OW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OW_SANITIZE must be empty, thread, address or fuzzer")
endif()
