# Script mode (cmake -P): writes OUTPUT from TEMPLATE with the commit time
# and revision of the git checkout SOURCE_DIR, using the git program GIT.
# configure_file leaves OUTPUT untouched when its text would not change.
set(NALU_COMMIT_TIME "N/A")
set(NALU_COMMIT_REVISION "N/A")
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} log -1 --format=%H%n%ct
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(NALU_COMMIT_REVISION ${CMAKE_MATCH_1})
    set(ct ${CMAKE_MATCH_2})
    execute_process(COMMAND date -u -d @${ct} +%Y-%m-%dT%H:%M:%SZ
      OUTPUT_VARIABLE t OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE t_rc)
    if(t_rc EQUAL 0)
      set(NALU_COMMIT_TIME ${t})
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
