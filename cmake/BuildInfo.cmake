# Commit time (RFC 3339, UTC) and revision of the source, recorded at
# configure time; "N/A" each when the tree is not a git checkout.
set(NALU_COMMIT_TIME "N/A")
set(NALU_COMMIT_REVISION "N/A")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rev_rc ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE ct OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE ct_rc ERROR_QUIET)
  if(rev_rc EQUAL 0 AND ct_rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(NALU_COMMIT_REVISION ${rev})
    execute_process(COMMAND date -u -d @${ct} +%Y-%m-%dT%H:%M:%SZ
      OUTPUT_VARIABLE t OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE t_rc)
    if(t_rc EQUAL 0)
      set(NALU_COMMIT_TIME ${t})
    endif()
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/frame/build_info_values.h.in
  ${PROJECT_BINARY_DIR}/generated/frame/build_info_values.h @ONLY)
