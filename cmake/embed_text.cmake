# ow_embed_text(<target> <file> <function>): compiles a text file into <target> as the body of
# `std::string_view <function>() noexcept` (a qualified name such as ow::mod::text()), so a
# file that also ships as data is written once. Rebuilt when the file changes.
function(ow_embed_text target file function)
  get_filename_component(name ${file} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp)
  # The checkout-relative name keeps the generated file the same in every checkout (ccache).
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOW_EMBED_INPUT=${file} -DOW_EMBED_OUTPUT=${out} -DOW_EMBED_FUNCTION=${function}
            -DOW_EMBED_SHOWN=${shown}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Script mode: writes the source file.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OW_EMBED_INPUT)
  file(READ ${OW_EMBED_INPUT} text)
  string(FIND "${text}" ")ow_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${OW_EMBED_INPUT} holds the raw-string delimiter )ow_embed\"")
  endif()
  string(REGEX REPLACE "::[^:]+$" "" ns "${OW_EMBED_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" fn "${OW_EMBED_FUNCTION}")
  file(WRITE ${OW_EMBED_OUTPUT}
    "// Generated from ${OW_EMBED_SHOWN}; edit that file instead.\n"
    "#include <string_view>\n\n"
    "namespace ${ns} {\n\n"
    "std::string_view ${fn}() noexcept {\n"
    "  static constexpr char kText[] = R\"ow_embed(${text})ow_embed\";\n"
    "  return {kText, sizeof kText - 1};\n"
    "}\n\n"
    "}  // namespace ${ns}\n")
endif()
