# Install rules: the module, its header, the dadeze tool, the default tables with their alias
# list, a pkg-config file and a CMake package config (find_package(dadeze) gives dadeze::dadeze).
include(CMakePackageConfigHelpers)

install(TARGETS dadeze EXPORT dadezeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/dadeze/dadeze.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dadeze)
if(TARGET dadeze_cli)
  install(TARGETS dadeze_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The default table set, built into <build>/tables/zoruconvTab/ by tables/.
if(EXISTS ${PROJECT_SOURCE_DIR}/tables/CMakeLists.txt)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/tables/zoruconvTab DESTINATION ${DADEZE_INSTALL_TABLEDIR})
endif()

set(DADEZE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dadeze)
install(EXPORT dadezeTargets NAMESPACE dadeze:: DESTINATION ${DADEZE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dadezeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dadezeConfig.cmake
  INSTALL_DESTINATION ${DADEZE_CMAKE_DIR}
  PATH_VARS DADEZE_INSTALL_TABLEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dadezeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dadezeConfig.cmake ${PROJECT_BINARY_DIR}/dadezeConfigVersion.cmake
  DESTINATION ${DADEZE_CMAKE_DIR})

# pkg-config: prefix-relative, so that `cmake --install --prefix` moves it along. Outside /usr the
# library is not on the system's library path: hosts built with pkg-config carry a run path to it.
file(RELATIVE_PATH DADEZE_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" DADEZE_PC_TO_PREFIX "${DADEZE_PC_TO_PREFIX}")  # "../../" -> "../..", no "//" in paths
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(DADEZE_PC_RPATH "")
else()
  set(DADEZE_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dadeze.pc.in ${PROJECT_BINARY_DIR}/dadeze.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dadeze.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The gconv module with the build tree's gconv-modules and its per-table links (relative to the
# module, so they hold in the installed directory too).
if(TARGET dadeze_gconv)
  install(TARGETS dadeze_gconv LIBRARY DESTINATION ${DADEZE_INSTALL_GCONVDIR})
  install(FILES ${PROJECT_BINARY_DIR}/gconv/gconv-modules DESTINATION ${DADEZE_INSTALL_GCONVDIR})
  install(DIRECTORY ${PROJECT_BINARY_DIR}/gconv/dadeze-tables DESTINATION ${DADEZE_INSTALL_GCONVDIR})
endif()
