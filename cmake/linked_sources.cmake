# A tree that builds only a few test binaries (scripts/test's sanitizer trees) can compile only
# the library files whose objects the linker takes into them: OW_LINKED_SOURCES names a file
# listing those sources (scripts/linked-sources writes it from build/). A file no test links
# never runs under the tree's checks, and about half of a library's files are such.
set(OW_LINKED_SOURCES "" CACHE FILEPATH "Compile only these library sources (a file of paths; empty: all)")
set(ow_linked_sources "")
if(OW_LINKED_SOURCES)
  file(STRINGS ${OW_LINKED_SOURCES} ow_linked_sources)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OW_LINKED_SOURCES})
endif()

# ow_linked_only(<list>): keeps in the variable <list> only the files OW_LINKED_SOURCES names,
# or all of them when it is empty.
function(ow_linked_only var)
  if(NOT OW_LINKED_SOURCES)
    return()
  endif()
  set(kept "")
  foreach(f IN LISTS ${var})
    if(f IN_LIST ow_linked_sources)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
