# Commit time (RFC 3339, UTC) and revision of the source, written into
# generated/frame/build_info_values.h by the target nalu_build_info at every
# build ("N/A" each when the tree is not a git checkout). The header is
# rewritten only when the values change, so a build after a commit
# recompiles only what includes it, and a build without one nothing.
set(NALU_BUILD_INFO_HEADER ${PROJECT_BINARY_DIR}/generated/frame/build_info_values.h)
find_package(Git QUIET)
add_custom_target(nalu_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} "-DGIT=${GIT_EXECUTABLE}"
    -DTEMPLATE=${PROJECT_SOURCE_DIR}/src/frame/build_info_values.h.in
    -DOUTPUT=${NALU_BUILD_INFO_HEADER}
    -P ${CMAKE_CURRENT_LIST_DIR}/WriteBuildInfo.cmake
  BYPRODUCTS ${NALU_BUILD_INFO_HEADER}
  VERBATIM)
