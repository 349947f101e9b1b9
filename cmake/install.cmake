# What `cmake --install` puts in place: the public headers, the library, the
# two programs, a CMake package (find_package(joulebrake CONFIG) gives
# joulebrake::joulebrake) and a pkg-config file, joulebrake.pc.
#
# Consumed through add_subdirectory, the project builds the library alone and
# installs nothing unless JB_INSTALL is switched on.
include(CMakePackageConfigHelpers)

option(JB_INSTALL "Generate the install rules of joulebrake" ${JB_TOP_LEVEL})

if(NOT JB_TOP_LEVEL)
  # The programs and the simulator stay out of the including project's build.
  set_target_properties(joulebrake-demo joulebrake-sim joulebrake_sim PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

if(NOT JB_INSTALL)
  return()
endif()

set(JB_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/joulebrake)
set(JB_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/joulebrake
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(TARGETS joulebrake EXPORT joulebrakeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(JB_TOP_LEVEL)
  # The programs that link the library (the tool is skipped without its packages).
  set(jb_linked_programs joulebrake-demo)
  if(TARGET joulebrake-tool)
    list(APPEND jb_linked_programs joulebrake-tool)
  endif()
  if(BUILD_SHARED_LIBS)
    # The installed demo finds the shared library through a run path relative
    # to itself, wherever the tree was installed or moved to.
    file(RELATIVE_PATH jb_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${jb_linked_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${jb_bin_to_lib}")
  endif()
  install(TARGETS ${jb_linked_programs} joulebrake-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package. Its files locate the tree from their own place, so the
# package works from any prefix given to `cmake --install --prefix`.
install(EXPORT joulebrakeTargets NAMESPACE joulebrake:: DESTINATION ${JB_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/joulebrakeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/joulebrakeConfig.cmake
                              INSTALL_DESTINATION ${JB_CMAKE_INSTALL_DIR})
# The same major version as the SONAME promises.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/joulebrakeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/joulebrakeConfig.cmake ${PROJECT_BINARY_DIR}/joulebrakeConfigVersion.cmake
        DESTINATION ${JB_CMAKE_INSTALL_DIR})

# The pkg-config file. A program linking the static library links what the
# library itself needs: the C++ runtime (what a C++ link adds beyond a C link)
# and threads. Most build systems ask without --static, so for a static
# library these stand in Libs itself.
set(jb_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM jb_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES jb_cxx_runtime)
list(TRANSFORM jb_cxx_runtime PREPEND "-l")
list(JOIN jb_cxx_runtime " " jb_pc_cxx_runtime)
if(BUILD_SHARED_LIBS)
  set(JB_PC_LIBS_PRIVATE "-pthread ${jb_pc_cxx_runtime}")
else()
  set(JB_PC_LIBS_NEEDED " -pthread ${jb_pc_cxx_runtime}")
endif()
# Like the CMake package, the file finds the prefix from its own place.
file(RELATIVE_PATH JB_PC_PREFIX_FROM_PCFILEDIR
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" JB_PC_PREFIX_FROM_PCFILEDIR "${JB_PC_PREFIX_FROM_PCFILEDIR}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(JB_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(JB_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/joulebrake.pc.in ${PROJECT_BINARY_DIR}/joulebrake.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/joulebrake.pc DESTINATION ${JB_PKGCONFIG_INSTALL_DIR})
