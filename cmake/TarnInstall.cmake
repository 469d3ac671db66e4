# Install: the program and its man page, the hash library (static) with its
# public headers, a CMake package (find_package(Tarn CONFIG) -> Tarn::hash)
# and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn)

install(TARGETS Tarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarn_hash EXPORT TarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TarnTargets NAMESPACE Tarn:: FILE TarnTargets.cmake
  DESTINATION ${TARN_CMAKE_DIR})

configure_package_config_file(cmake/TarnConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TarnConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarnConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR})

# The .pc file names its prefix relative to its own place, so that it stays
# right for `cmake --install --prefix P` and DESTDIR alike.
file(RELATIVE_PATH TARN_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" TARN_PC_TO_PREFIX "${TARN_PC_TO_PREFIX}")
configure_file(cmake/tarn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES doc/Tarn.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(PROGRAMS tools/tarn-ideal DESTINATION ${CMAKE_INSTALL_BINDIR})
