# The npm packages pinned in src/file_outline/grammars (package.json, package-lock.json): the
# tree-sitter runtime and grammar sources, and the tokenizer package whose rank files the token
# estimator's tables are written from. scripts/fetch-grammars fetches them at configure time
# with `npm ci --ignore-scripts` (nothing when the pins and patches are unchanged).
set(OW_GRAMMAR_DIR ${PROJECT_SOURCE_DIR}/.cache/grammars CACHE PATH
    "Where scripts/fetch-grammars puts the pinned npm packages")

# ow_fetch_npm_pins(): makes sure ${OW_GRAMMAR_DIR}/node_modules holds the pinned packages; the
# first caller in a configure run fetches, whichever module that is.
function(ow_fetch_npm_pins)
  get_property(done GLOBAL PROPERTY ow_npm_pins_fetched)
  if(done)
    return()
  endif()
  set(pins ${PROJECT_SOURCE_DIR}/src/file_outline/grammars)
  file(GLOB patches CONFIGURE_DEPENDS ${pins}/patches/*.patch)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${pins}/package.json ${pins}/package-lock.json ${pins}/.npmrc ${patches})
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-grammars ${OW_GRAMMAR_DIR}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-grammars failed (${fetch_result})")
  endif()
  set_property(GLOBAL PROPERTY ow_npm_pins_fetched TRUE)
endfunction()
