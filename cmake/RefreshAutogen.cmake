# clockvane_refresh_autogen(TARGET <target> SOURCES <list>): when the globbed list of a target's
# sources and headers changed since the last configure, the target's meta-object stamp is removed,
# so a form added by a merge gets its meta-object code at the next build (the stamp alone does not
# notice new headers).
function(clockvane_refresh_autogen)
  cmake_parse_arguments(A "" "TARGET" "SOURCES" ${ARGN})
  string(SHA1 hash "${A_SOURCES}")
  set(cacheName CLOCKVANE_AUTOGEN_LIST_${A_TARGET})
  if(NOT hash STREQUAL "${${cacheName}}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET}_autogen/timestamp)
    set(${cacheName} ${hash} CACHE INTERNAL "hash of the sources of ${A_TARGET}")
  endif()
endfunction()
