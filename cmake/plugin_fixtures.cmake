# Plugin test guests: tests/plugin_fixtures/*.wat assembled by wat2wasm (Debian wabt) into
# <build>/plugin_fixtures/*.wasm. Nothing prebuilt is committed; a test target that reads them
# calls ow_plugin_fixture_wasm(<target>) and finds them at OW_PLUGIN_FIXTURES_DIR.
# tests/plugin_fixtures/c/*.c are C guests built the same way by Debian clang-14 for wasm32-wasi
# (a WASI reactor) against wasi-libc.
find_program(OW_WAT2WASM wat2wasm)
find_program(OW_WASM_CLANG clang-14)
set(OW_WASI_SYSROOT /usr CACHE PATH "Where wasi-libc's include/wasm32-wasi and lib/wasm32-wasi are")
set(OW_PLUGIN_FIXTURES_DIR ${CMAKE_BINARY_DIR}/plugin_fixtures)

function(ow_plugin_fixture_wasm target)
  if(NOT TARGET ow_plugin_fixtures)
    if(NOT OW_WAT2WASM)
      message(FATAL_ERROR "wat2wasm not found: the plugin tests need Debian's wabt (scripts/install-deps)")
    endif()
    file(GLOB wat_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/plugin_fixtures/*.wat)
    set(outputs "")
    foreach(wat IN LISTS wat_files)
      get_filename_component(stem ${wat} NAME_WE)
      set(out ${OW_PLUGIN_FIXTURES_DIR}/${stem}.wasm)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${OW_PLUGIN_FIXTURES_DIR}
        COMMAND ${OW_WAT2WASM} --debug-names ${wat} -o ${out}
        DEPENDS ${wat} VERBATIM)
      list(APPEND outputs ${out})
    endforeach()
    file(GLOB c_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/plugin_fixtures/c/*.c)
    if(c_files AND (NOT OW_WASM_CLANG OR NOT EXISTS ${OW_WASI_SYSROOT}/lib/wasm32-wasi/crt1-reactor.o))
      message(FATAL_ERROR "clang-14 or wasi-libc not found: the C plugin guests need clang-14, lld-14, "
                          "wasi-libc and libclang-rt-14-dev-wasm32 (scripts/install-deps)")
    endif()
    foreach(c IN LISTS c_files)
      get_filename_component(stem ${c} NAME_WE)
      set(out ${OW_PLUGIN_FIXTURES_DIR}/${stem}.wasm)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${OW_PLUGIN_FIXTURES_DIR}
        COMMAND ${OW_WASM_CLANG} --target=wasm32-wasi --sysroot=${OW_WASI_SYSROOT}
                -isystem ${OW_WASI_SYSROOT}/include/wasm32-wasi -L${OW_WASI_SYSROOT}/lib/wasm32-wasi
                -mexec-model=reactor -O2 -o ${out} ${c}
        DEPENDS ${c} VERBATIM)
      list(APPEND outputs ${out})
    endforeach()
    add_custom_target(ow_plugin_fixtures DEPENDS ${outputs})
  endif()
  add_dependencies(${target} ow_plugin_fixtures)
  target_compile_definitions(${target} PRIVATE OW_PLUGIN_FIXTURES_DIR="${OW_PLUGIN_FIXTURES_DIR}"
    OW_PLUGIN_FIXTURE_SCRIPTS="${PROJECT_SOURCE_DIR}/tests/plugin_fixtures")
endfunction()
