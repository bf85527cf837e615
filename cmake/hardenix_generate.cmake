# SPDX-License-Identifier: LGPL-2.1-or-later
# hardenix_generate(<xml> OUTPUT <header> [NAMESPACE <namespace>] [CLIENT] [SERVER]): generates
# <header> (relative to the current binary folder) from the D-Bus introspection document <xml> at
# build time with hardenix-xml2cpp: for each interface a typed client (a proxy::ObjectProxy,
# needs hardenix::proxy) and a server base (a dbusutil::Implementer, needs hardenix::dbusutil),
# or only the part named. List the header among a target's sources, in the same folder, so that
# it is generated before they compile; the document is then the one place the interface is
# written, and client and server cannot drift from it.
if(NOT HARDENIX_XML2CPP)
  set(HARDENIX_XML2CPP ${CMAKE_CURRENT_LIST_DIR}/../tools/hardenix-xml2cpp)
endif()
find_package(Python3 COMPONENTS Interpreter)

function(hardenix_generate xml)
  cmake_parse_arguments(G "CLIENT;SERVER" "OUTPUT;NAMESPACE" "" ${ARGN})
  if(NOT G_OUTPUT)
    message(FATAL_ERROR "hardenix_generate(${xml}): OUTPUT is missing")
  endif()
  if(NOT TARGET Python3::Interpreter)
    message(FATAL_ERROR "hardenix_generate(${xml}): hardenix-xml2cpp needs Python 3")
  endif()
  get_filename_component(xml ${xml} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(output ${G_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(options)
  if(G_NAMESPACE)
    list(APPEND options --namespace ${G_NAMESPACE})
  endif()
  foreach(part CLIENT SERVER)
    if(G_${part})
      string(TOLOWER ${part} flag)
      list(APPEND options --${flag})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND Python3::Interpreter ${HARDENIX_XML2CPP} ${xml} ${output} ${options}
    DEPENDS ${xml} ${HARDENIX_XML2CPP}
    COMMENT "Generating ${G_OUTPUT} from ${xml}"
    VERBATIM)
endfunction()
