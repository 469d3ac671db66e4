# SPDX-License-Identifier: MIT
# Install rules in two components:
#   Runtime      the programs, their man pages, the copyright and changelog
#                (cmake --install build --component Runtime installs the tool
#                alone);
#   Development  the hash library (static) with its public headers, the CMake
#                package (find_package(Tarn CONFIG) -> Tarn::hash) and tarn.pc.
include(CMakePackageConfigHelpers)

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn)
# The Debian package is named tarn; its documents belong under that name.
set(TARN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarn)

find_program(TARN_GZIP gzip REQUIRED)

# Documents are installed gzipped at the highest level, as Debian wants them;
# -n keeps the name and time stamp out of the header, so that the same text
# gives the same bytes. `source` is a path in the sources or, absolute, one
# in the build.
function(tarn_gzip source gz)
  get_filename_component(dir ${gz} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  get_filename_component(name ${gz} NAME)
  get_filename_component(source ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${TARN_GZIP} ${source} ${gz}
    DEPENDS ${source} VERBATIM)
  add_custom_target(tarn_gzip_${name} ALL DEPENDS ${gz})
endfunction()

# The date of the changelog's newest entry, as YYYY-MM-DD: the release's.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog TARN_RELEASE_LINE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" _ "${TARN_RELEASE_LINE}")
set(TARN_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND TARN_MONTHS "${CMAKE_MATCH_2}" TARN_RELEASE_MONTH)
math(EXPR TARN_RELEASE_MONTH "${TARN_RELEASE_MONTH} + 1")
math(EXPR TARN_RELEASE_DAY "${CMAKE_MATCH_1}")
string(LENGTH "${TARN_RELEASE_MONTH}" length)
if(length EQUAL 1)
  set(TARN_RELEASE_MONTH "0${TARN_RELEASE_MONTH}")
endif()
string(LENGTH "${TARN_RELEASE_DAY}" length)
if(length EQUAL 1)
  set(TARN_RELEASE_DAY "0${TARN_RELEASE_DAY}")
endif()
set(TARN_RELEASE_DATE "${CMAKE_MATCH_3}-${TARN_RELEASE_MONTH}-${TARN_RELEASE_DAY}")
find_package(Git QUIET)

# A man page goes into the section its name ends in. Its header names the
# version as @PROJECT_VERSION@ and its date as @TARN_PAGE_DATE@, written in
# here: the page is configured into build/doc/, where `man ./build/doc/NAME`
# reads it. The date is that of the page's last change: in a git checkout
# the last commit that touched it (today, or SOURCE_DATE_EPOCH's day, while
# it has changes not committed), else the release's.
function(tarn_install_man_page page)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-9]$" section ${name})
  set(TARN_PAGE_DATE ${TARN_RELEASE_DATE})
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs -- ${page}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE committed
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} diff --quiet HEAD -- ${page}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE changed ERROR_QUIET)
    if(NOT failed AND committed MATCHES "^[0-9]+-[0-9]+-[0-9]+$" AND changed EQUAL 0)
      set(TARN_PAGE_DATE ${committed})
    elseif(NOT failed)
      string(TIMESTAMP TARN_PAGE_DATE "%Y-%m-%d" UTC)
    endif()
  endif()
  configure_file(${page} ${PROJECT_BINARY_DIR}/doc/${name} @ONLY)
  tarn_gzip(${PROJECT_BINARY_DIR}/doc/${name} ${PROJECT_BINARY_DIR}/man/${name}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Runtime)
endfunction()

# A program of the Runtime component, followed by its man pages: a target
# built here, named without a slash, or a script, given by its path. A target
# that this configuration does not build (its libraries are missing, and its
# own CMakeLists said so) is left out with its pages. A script that starts with
# "#!/usr/bin/env python3" is installed with "#!/usr/bin/python3", the
# interpreter the package depends on: an installed script names its
# interpreter by path, not through whatever python3 comes first on PATH.
# "@PROJECT_VERSION@" in a script becomes the project's version.
function(tarn_runtime_program program)
  if(NOT program MATCHES "/")
    if(NOT TARGET ${program})
      return()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  else()
    set(script ${PROJECT_SOURCE_DIR}/${program})
    get_filename_component(name ${program} NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    file(READ ${script} text)
    string(REGEX REPLACE "^#!/usr/bin/env python3\n" "#!/usr/bin/python3\n" text "${text}")
    string(REPLACE "@PROJECT_VERSION@" "${PROJECT_VERSION}" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/scripts/${name}.new "${text}")
    file(COPY_FILE ${PROJECT_BINARY_DIR}/scripts/${name}.new ${PROJECT_BINARY_DIR}/scripts/${name}
      ONLY_IF_DIFFERENT)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/scripts/${name}
      DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
  foreach(page IN LISTS ARGN)
    tarn_install_man_page(${page})
  endforeach()
endfunction()

# The programs of the Runtime component. Shipping another one is one line
# here, e.g. tarn_runtime_program(tarn-compare doc/tarn-compare.1) for a
# built program or tarn_runtime_program(tools/tarn-plot doc/tarn-plot.1) for
# a script.
tarn_runtime_program(Tarn doc/Tarn.1)
tarn_runtime_program(tarn-compare doc/tarn-compare.1)
if(TARGET tarn-compare)
  # tarn-ideal hands its work to the tarn-compare installed beside it.
  tarn_runtime_program(tools/tarn-ideal doc/tarn-ideal.1)
  # What tarn-compare --json writes, for the programs that read it.
  install(FILES doc/tarn-compare.schema.json DESTINATION ${TARN_DOC_DIR} COMPONENT Runtime)
endif()
tarn_runtime_program(tools/tarn-plot doc/tarn-plot.1)

install(FILES doc/copyright DESTINATION ${TARN_DOC_DIR} COMPONENT Runtime)
# Tarn's changelog, in the form dpkg reads; a native package names it
# changelog.gz.
tarn_gzip(doc/changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${TARN_DOC_DIR} COMPONENT Runtime)

install(TARGETS tarn_hash EXPORT TarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT TarnTargets NAMESPACE Tarn:: FILE TarnTargets.cmake
  DESTINATION ${TARN_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(cmake/TarnConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TarnConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarnConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR} COMPONENT Development)

# The .pc file names its prefix relative to its own place, so that it stays
# right for `cmake --install --prefix P` and DESTDIR alike.
file(RELATIVE_PATH TARN_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" TARN_PC_TO_PREFIX "${TARN_PC_TO_PREFIX}")
configure_file(cmake/tarn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
