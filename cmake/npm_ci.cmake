# jb_npm_ci(PREFIX COMMENT OUTPUT...): installs the npm packages that the
# package.json and package-lock.json beside the calling CMakeLists.txt pin,
# with `npm ci` (install scripts off), into PREFIX in the build tree. OUTPUT
# names the installed files that later steps depend on.
# NPM: found with the tool's packages (tools/CMakeLists.txt).
function(jb_npm_ci prefix comment)
  set(manifests ${CMAKE_CURRENT_SOURCE_DIR}/package.json ${CMAKE_CURRENT_SOURCE_DIR}/package-lock.json)
  add_custom_command(
    OUTPUT ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${prefix}
    COMMAND ${CMAKE_COMMAND} -E copy ${manifests} ${prefix}
    COMMAND ${NPM} ci --prefix ${prefix} --ignore-scripts --no-audit --no-fund --loglevel=error
    DEPENDS ${manifests}
    COMMENT "${comment}"
    VERBATIM)
endfunction()
