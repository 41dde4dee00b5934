# nalu_embed(<target> NAME <function> [NAMESPACE <ns>] ROOT <dir>
#            [PREFIX <path>] FILES <paths relative to ROOT...>)
#
# Builds the files into <target>: generates a source that holds each file's
# bytes as a static array and defines
#     const nalu::EmbeddedFS& <ns>::<function>();
# whose tree has the entry "<PREFIX>/<path>" (or "<path>" without PREFIX)
# for each file. Declare the function in a header of the target's own. The
# source is regenerated when a file changes; nothing is read at run time.
include_guard(GLOBAL)

# A cache entry, so that it is seen from every directory: include_guard(GLOBAL)
# skips this file when a second directory includes it.
set(NALU_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake
  CACHE INTERNAL "script half of nalu_embed")

function(nalu_embed target)
  cmake_parse_arguments(E "" "NAME;NAMESPACE;ROOT;PREFIX" "FILES" ${ARGN})
  if(NOT E_NAME OR NOT E_ROOT OR NOT E_FILES)
    message(FATAL_ERROR "nalu_embed: NAME, ROOT and FILES are required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.cc)
  set(inputs)
  foreach(f ${E_FILES})
    list(APPEND inputs ${E_ROOT}/${f})
  endforeach()
  # Lists travel to the script joined by "|": ";" would split the argument.
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
      -DOUT=${out} -DNAME=${E_NAME} -DNAMESPACE=${E_NAMESPACE}
      -DROOT=${E_ROOT} -DPREFIX=${E_PREFIX} -DFILES=${files_arg}
      -P ${NALU_EMBED_GENERATOR}
    DEPENDS ${inputs} ${NALU_EMBED_GENERATOR}
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
