# Compiler launcher, linker and warning flags shared by every target.

find_program(OW_CCACHE ccache)
# A command every compile runs under, e.g. bench/unit_time.sh to record each file's time and
# peak memory (bench/build_time.sh sets it in its own tree).
set(OW_COMPILE_WRAPPER "" CACHE STRING "Command put before every compile (and before ccache)")
set(ow_launcher ${OW_COMPILE_WRAPPER})
if(OW_CCACHE)
  # Paths relative to the checkout so another clone (CI) hits the same cache entries.
  list(APPEND ow_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
       CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${OW_CCACHE})
endif()
# A precompiled header holds the absolute paths of the headers it was built from, so one built in
# another checkout would bring that checkout's headers in beside this one's ("redefinition of ...").
# Its compile also hashes a file naming this checkout: the cache never hands it across checkouts,
# and the files that use it then miss too, since ccache hashes the header they include.
set(ow_pch_launcher ${ow_launcher})
if(OW_CCACHE)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ow_checkout_path.txt CONTENT "${PROJECT_SOURCE_DIR}\n")
  set(ow_pch_launcher ${OW_COMPILE_WRAPPER} ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_EXTRAFILES=${CMAKE_BINARY_DIR}/ow_checkout_path.txt ${OW_CCACHE})
endif()
if(ow_launcher)
  set(CMAKE_C_COMPILER_LAUNCHER ${ow_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ow_launcher})
endif()

find_program(OW_MOLD mold)
if(OW_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# Static initialisers (.text.startup) side by side instead of one in every object's text: every
# process runs all of them, and scattered they fault in half of the executable's code at start.
add_link_options(-Wl,-z,keep-text-section-prefix)

# The program's objects keep every function in a section of its own, so the link of ostrawind
# can put the functions start-up runs side by side (see ow_link_as_shipped). In a RelWithDebInfo
# tree test code (ow_test_code marks it) keeps its command as it was: nothing of it is linked
# into ostrawind, and its objects stay where the compiler cache has them.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  add_compile_options(-ffunction-sections)
elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND OW_SANITIZE STREQUAL "")
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:OW_TEST_CODE>>>:-ffunction-sections>")
endif()

# The shipped executable (Release, MinSizeRel, and the RelWithDebInfo tree scripts/build makes,
# whose build/ostrawind is the program the README gives users) is linked by lld when an lld of
# 15 or later is installed, otherwise by GNU ld; both pack its ~27,000 relative relocations into a few kilobytes of
# DT_RELR (mold 1.10 writes DT_RELR without the GLIBC_ABI_DT_RELR version glibc requires), so the
# loader no longer reads 1.2 MB of .rela.dyn at every start. lld also places the functions named
# in cmake/ostrawind.order (scripts/startup-order writes it from profiled runs) first, in that
# order: start-up then faults in a few contiguous pages of code instead of a 64 KiB window in
# each of hundreds of places. A name the build no longer has is skipped, and a tree without the
# file links in the compiler's order. Tests and tools keep mold for its link speed, and so do the
# Debug and sanitizer trees. In RelWithDebInfo the order and the relocations are what made
# build/ostrawind 31 MiB at an exec turn against the Release tree's 20 (docs/HACKING.md,
# "Benchmarks"). Some libraries are linked from their archives (see link_static_deps.sh).
find_program(OW_SHIPPED_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 ld.lld-15
             DOC "lld that links the shipped executable (15 or later, for -z pack-relative-relocs; OFF: GNU ld)")
set(OW_LINK_ORDER_FILE "${PROJECT_SOURCE_DIR}/cmake/ostrawind.order" CACHE FILEPATH
    "Functions the shipped executable places first (lld only; empty or missing: no ordering)")
function(ow_link_as_shipped target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$" OR NOT OW_SANITIZE STREQUAL "")
    return()
  endif()
  get_target_property(options ${target} LINK_OPTIONS)
  list(REMOVE_ITEM options -fuse-ld=mold -Wl,-z,keep-text-section-prefix)
  if(OW_SHIPPED_LLD)
    # gcc 12 has no --ld-path: -fuse-ld=lld runs the first ld.lld on the -B directories.
    set(dir "${CMAKE_BINARY_DIR}/shipped-linker")
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${OW_SHIPPED_LLD}" "${dir}/ld.lld" SYMBOLIC)
    list(APPEND options -B${dir} -fuse-ld=lld -Wl,-z,pack-relative-relocs -Wl,-z,keep-text-section-prefix)
    if(OW_LINK_ORDER_FILE AND EXISTS "${OW_LINK_ORDER_FILE}")
      list(APPEND options -Wl,--symbol-ordering-file=${OW_LINK_ORDER_FILE} -Wl,--no-warn-symbol-ordering)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${OW_LINK_ORDER_FILE}")
    endif()
  else()
    # GNU ld keeps .text.startup together by default.
    list(APPEND options -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
  endif()
  set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}"
                        RULE_LAUNCH_LINK "${PROJECT_SOURCE_DIR}/cmake/link_static_deps.sh")
endfunction()

# Debug info in relative form keeps object files identical across checkouts; compressed, since
# uncompressed debug sections make one build tree several gigabytes.
add_compile_options(-gz=zlib)
add_link_options(-Wl,--compress-debug-sections=zlib)
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

# Line tables only by default: backtraces and breakpoints by line still work, while the
# daemon's coroutine-heavy files compile in two thirds of the time and memory of full -g.
set(OW_DEBUG_LEVEL 1 CACHE STRING "Debug info of RelWithDebInfo builds: 1 (line tables) or 2 (full, for locals in gdb)")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g${OW_DEBUG_LEVEL} -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g${OW_DEBUG_LEVEL} -DNDEBUG")

# Memory, not cores, limits a parallel build. Compiles start by their target's measured peak
# (OW_MEM_GATE, below); without the gate (no flock, or the fuzzer tree) targets under src/daemon,
# src/cli, tests/e2e and bench compile in the pool ow_heavy, the rest ("light", at most about
# half as much) with plain -j. The pool is sized from the measured peak of the heaviest units
# (bench/build_time.sh prints the peaks; docs/HACKING.md has the figures): one job per
# OW_HEAVY_FILE_MIB of 85 % of the memory, since peaks of files compiled side by side do not
# coincide. New code keeps a file
# under 1.2 GiB and 25 s (docs/HACKING.md, "Build health"); raise the figure only with a
# measurement, and lower the pool (OW_HEAVY_JOBS) when several checkouts build at once.
# Measured on 2026-12-21: the heaviest units are the daemon's precompiled headers
# (cmake/precompiled.cmake) at 1.52-1.57 GiB, then single daemon test files at up to 1.36 GiB;
# test batches are sized from measured figures to stay near 1.2 GiB (cmake/ow_module.cmake). The
# figure stays where the batches of eight had put it until a quiet run says how far it can fall.
set(OW_HEAVY_FILE_MIB 2050 CACHE STRING "Peak memory of the heaviest units, MiB (-g1; tests at -Og)")
# The biggest links peak near 2.6 GiB with mold (ow_cli_test 2579 MiB, ostrawind 2532); the
# gate counts every link at this figure, and without the gate links get their share of the
# budget first, since at the end of a build many of them run beside the last heavy compiles.
set(OW_LINK_MIB 2700 CACHE STRING "Peak memory of the biggest links, MiB")
set(ow_heavy_mib ${OW_HEAVY_FILE_MIB})
set(ow_link_mib ${OW_LINK_MIB})
if(NOT OW_SANITIZE STREQUAL "")
  # Instrumented at -O1 -g1 a file peaked at up to 1.25 times its -O2 -g1 figure (address;
  # thread about 1.0; -Og needs less), so a tree of every module counts 5/4 of the file figure
  # above and twice the link figure as a margin (its links measured as much as build/'s). A tree
  # of a few modules (scripts/test's) sets its own measured figures: its heaviest files are far
  # lighter than the agent loop's, and counting them at 2.2 GiB left 10 of 16 cores idle.
  math(EXPR ow_san_file_default "${ow_heavy_mib} * 5 / 4")
  set(OW_SANITIZER_FILE_MIB ${ow_san_file_default} CACHE STRING "Peak memory of this sanitizer tree's heaviest files, MiB")
  math(EXPR ow_san_link_default "${ow_link_mib} * 2")
  set(OW_SANITIZER_LINK_MIB ${ow_san_link_default} CACHE STRING "Peak memory of this sanitizer tree's biggest links, MiB")
  set(ow_heavy_mib ${OW_SANITIZER_FILE_MIB})
  set(ow_link_mib ${OW_SANITIZER_LINK_MIB})
endif()
cmake_host_system_information(RESULT ow_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT ow_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR ow_budget_mib "${ow_mem_mib} * 85 / 100")
# A third of the budget for links, the rest for heavy compiles.
math(EXPR ow_link_default "${ow_budget_mib} / 3 / ${ow_link_mib}")
if(ow_link_default LESS 1)
  set(ow_link_default 1)
endif()
set(OW_LINK_JOBS ${ow_link_default} CACHE STRING "Links run at once (default: from the memory and OW_LINK_MIB)")
math(EXPR ow_pool_budget_mib "${ow_budget_mib} - ${OW_LINK_JOBS} * ${ow_link_mib}")
math(EXPR ow_heavy_default "${ow_pool_budget_mib} / ${ow_heavy_mib}")
if(ow_heavy_default LESS 1)
  set(ow_heavy_default 1)
elseif(ow_heavy_default GREATER ow_cores)
  set(ow_heavy_default ${ow_cores})
endif()
# Set lower when several checkouts build on one machine at once.
set(OW_HEAVY_JOBS ${ow_heavy_default} CACHE STRING "Heavy files compiled at once (default: from the memory and OW_HEAVY_FILE_MIB)")
set(ow_heavy_jobs ${OW_HEAVY_JOBS})
set(ow_link_jobs ${OW_LINK_JOBS})
if(ow_link_jobs GREATER ow_heavy_jobs)
  set(ow_link_jobs ${ow_heavy_jobs})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ow_heavy=${ow_heavy_jobs} ow_link=${ow_link_jobs})
set(CMAKE_JOB_POOL_LINK ow_link)
# How many compiles run at once comes from what their units were measured to need:
# cmake/unit_peaks.cmake holds the peak of each target's heaviest unit (bench/build_time.sh
# --peaks writes it). With OW_MEM_GATE (the default) every compile and link of a target set up
# here runs under scripts/mem-gate, which starts it once its figure fits beside the jobs
# running, in 85 % of the memory. A target not measured yet counts OW_HEAVY_FILE_MIB in the
# heavy folders and OW_LIGHT_UNIT_MIB elsewhere; a link counts OW_LINK_MIB. The pool counted
# every job at the heaviest unit's 1.9 GiB while 249 of 341 targets peak under 1 GiB and most
# others at 1.0-1.5 GiB: 7 compiles at a time held back the whole daemon while 9 cores and
# 19 GiB sat idle. Trees that build at once on one machine (several checkouts) can share one
# OW_MEM_GATE_STATE, so that together they stay inside its memory and cores.
# A sanitizer tree's units weigh up to a quarter more than the figures measured here, so there
# every compile counts the tree's own measured OW_SANITIZER_FILE_MIB (or OW_LIGHT_UNIT_MIB, when
# lighter).
include(${PROJECT_SOURCE_DIR}/cmake/unit_peaks.cmake OPTIONAL)
set(OW_LIGHT_UNIT_MIB 1000 CACHE STRING "What a compile of a light target not measured yet counts, MiB")
find_program(OW_FLOCK flock)
if(OW_FLOCK AND NOT OW_SANITIZE STREQUAL "fuzzer")
  set(ow_gate_default ON)
else()
  set(ow_gate_default OFF)
endif()
option(OW_MEM_GATE "Admit compiles and links by their measured memory instead of fixed pools" ${ow_gate_default})
set(OW_MEM_GATE_STATE "${CMAKE_BINARY_DIR}/.mem-gate" CACHE FILEPATH
    "The gate's state file; trees that build at once on one machine name the same one")
set(ow_gate ${PROJECT_SOURCE_DIR}/scripts/mem-gate ${OW_MEM_GATE_STATE} ${ow_budget_mib})
# Each unit's own peak (cmake/unit_peaks.txt, by object) counts when less than its target's
# figure: a twentieth more, for growth since it was measured, and a quarter more in a sanitizer
# tree, where the target's figure is the tree's own measured heaviest file.
set(OW_UNIT_PEAKS_TABLE "${PROJECT_SOURCE_DIR}/cmake/unit_peaks.txt" CACHE FILEPATH
    "Peak memory of each unit by object, MiB (bench/build_time.sh --peaks)")
if(OW_SANITIZE STREQUAL "")
  set(ow_unit_peak_percent 105)
else()
  set(ow_unit_peak_percent 125)
endif()
if(OW_MEM_GATE)
  # The link pool stays as a cap on links at once; the gate decides whether their memory fits.
  set(CMAKE_CXX_LINKER_LAUNCHER ${ow_gate} ${ow_link_mib})
endif()
# ow_pool_target(<target> <heavy by folder>): how this target's compiles are admitted.
function(ow_pool_target t folder_heavy)
  if(OW_MEM_GATE)
    if(NOT OW_SANITIZE STREQUAL "")
      set(mib ${ow_heavy_mib})
      if(NOT folder_heavy AND OW_LIGHT_UNIT_MIB LESS mib)
        set(mib ${OW_LIGHT_UNIT_MIB})
      endif()
    elseif(DEFINED ow_peak_mib_${t})
      set(mib ${ow_peak_mib_${t}})
    elseif(folder_heavy)
      set(mib ${OW_HEAVY_FILE_MIB})
    else()
      set(mib ${OW_LIGHT_UNIT_MIB})
    endif()
    set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER ${ow_gate} ${mib}
      --peaks ${OW_UNIT_PEAKS_TABLE} ${ow_unit_peak_percent} ${ow_launcher})
  elseif(folder_heavy)
    set_property(TARGET ${t} PROPERTY JOB_POOL_COMPILE ow_heavy)
  endif()
endfunction()
# ow_heavy_pool(<target>...): targets heavy by their folder (e2e tests, benchmarks).
function(ow_heavy_pool)
  foreach(t IN LISTS ARGN)
    ow_pool_target(${t} ON)
  endforeach()
endfunction()

set(OW_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(NOT OW_SANITIZE STREQUAL "")
  # With the sanitizers gcc 12 inlines Asio's recycling coroutine frame allocator in places
  # the -O2 tree does not and reports its operator delete as mismatched, a false positive (see
  # OW_ASIO_FRAME_WARNINGS below); where it appears moves with every change to what is inline.
  list(APPEND OW_WARNINGS -Wno-mismatched-new-delete)
endif()
if(OW_WERROR)
  list(APPEND OW_WARNINGS -Werror)
endif()
# gcc 12 inlines Asio's recycling coroutine frame allocator into coroutines that take large
# arguments by value and then reports its operator delete as mismatched, a false positive. A
# module with such coroutines says ASIO_FRAMES to ow_module; another target compiles with
# OW_ASIO_FRAME_WARNINGS instead of OW_WARNINGS.
set(OW_ASIO_FRAME_WARNING -Wno-mismatched-new-delete)
set(OW_ASIO_FRAME_WARNINGS ${OW_WARNINGS} ${OW_ASIO_FRAME_WARNING})

# The sanitizer trees have line tables only too (OW_DEBUG_LEVEL): their reports, inlined frames
# included, read the same as with full -g, and a file compiles in three quarters of the time
# and memory.
# -Og rather than the usual -O1: the sanitizers instrument the code the same way at any level (-O1
# can optimise some checks away), and -Og compiles far faster under ASan with UBSan, the record
# layer's big instantiations above all (DaemonEvent's field table, then one file, 28 s against
# 52; the address tree 44 CPU-minutes against 66, the thread tree a tenth less).
set(OW_SANITIZER_OPTIMIZE -Og CACHE STRING "Optimisation of the thread and address trees")
if(OW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread ${OW_SANITIZER_OPTIMIZE} -g${OW_DEBUG_LEVEL})
  add_link_options(-fsanitize=thread)
elseif(OW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer ${OW_SANITIZER_OPTIMIZE} -g${OW_DEBUG_LEVEL})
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

# ow_link_after(<target> <dependency>): links <target> only once <dependency> is built, without
# holding back its compiles. add_dependencies() makes every compile of a target wait for the
# dependency's link: the end-to-end tests, the CLI's tests and the benchmarks, which run the
# ostrawind binary, all compiled after it was linked, the last minute of a fresh build with
# its two slowest units among them. Their links wait on a stamp made once after <dependency>
# instead; a rebuilt <dependency> leaves it as it is, so nothing relinks (ninja's restat).
function(ow_link_after target dependency)
  set(stamp ${CMAKE_BINARY_DIR}/CMakeFiles/ow_built_${dependency}.stamp)
  if(NOT TARGET ow_built_${dependency})
    add_custom_command(OUTPUT ${stamp}
      COMMAND sh -c "test -e \"$1\" || touch \"$1\"" sh ${stamp}
      DEPENDS ${dependency}
      COMMENT "" VERBATIM)
    add_custom_target(ow_built_${dependency} DEPENDS ${stamp})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${stamp})
endfunction()
