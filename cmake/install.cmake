# Install rules: headers, the shared library, a pkg-config file and a CMake
# package config, so users add the library with pkg-config or with
# find_package(zelvo) and link zelvo::zelvo.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelvo CACHE STRING
  "Where the CMake package config is installed, relative to the prefix")
set(ZELVO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
  "Where libzelvo.pc is installed, relative to the prefix")

install(TARGETS zelvo EXPORT zelvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/libzelvo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT zelvoTargets NAMESPACE zelvo:: DESTINATION ${ZELVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelvoConfig.cmake INSTALL_DESTINATION ${ZELVO_CMAKE_DIR})
# The SONAME carries the major version, so only the same major version is
# compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelvoConfig.cmake ${PROJECT_BINARY_DIR}/zelvoConfigVersion.cmake
  DESTINATION ${ZELVO_CMAKE_DIR})

# The .pc file finds the prefix relative to itself, so an installed tree can
# be moved (or installed with --prefix) and still be found.
function(zelvo_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${ZELVO_PKGCONFIG_DIR}")
  set(ZELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zelvo_up /${ZELVO_PKGCONFIG_DIR} /)
  string(REGEX REPLACE "/$" "" _zelvo_up "${_zelvo_up}")
  set(ZELVO_PC_PREFIX "\${pcfiledir}/${_zelvo_up}")
endif()
zelvo_pc_path(ZELVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
zelvo_pc_path(ZELVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libzelvo.pc.in ${PROJECT_BINARY_DIR}/libzelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libzelvo.pc DESTINATION ${ZELVO_PKGCONFIG_DIR})
