# SPDX-License-Identifier: MIT
# The Debian package: `cpack -G DEB` in the build folder gives
# tarn_<version>_<arch>.deb with both install components under /usr (the
# generator's prefix).
set(TARN_PACKAGE_MAINTAINER "The Tarn developers <tarn@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "The Tarn developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "shows how evenly 32-bit hash functions spread the lines of a file")
# dpkg's extended description: paragraphs of indented lines (CPack indents).
# tarn-compare is named only where this configuration builds it.
set(TARN_PACKAGE_COMPARE "")
if(TARGET tarn-compare)
  set(TARN_PACKAGE_COMPARE "
tarn-compare judges hash functions on the same keys against a uniformly random
hash over several table sizes and times them; tarn-plot draws its result, and
tarn-ideal compares a Tarn report with a random hash.")
endif()
set(CPACK_PACKAGE_DESCRIPTION
"Tarn hashes every line of a text file, of any size, with three 32-bit hash
functions (two FNV-1a lane hashes and a slicing-by-8 CRC-32) and reports, for
each, how many slots of a table of 2^bits counters the keys left free, how many
keys collided, how full the fullest slot got, and how fast the file was hashed.${TARN_PACKAGE_COMPARE}

The package also holds Tarn's hash library (static) with its headers, a CMake
package (find_package(Tarn CONFIG), target Tarn::hash) and a pkg-config file.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps; tarn-plot is a
# Python script, which no ELF dependency reveals.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
# tarn-plot draws with matplotlib; the rest of the package works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-matplotlib)

# `make package_source`: the sources as git has them, without build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
# Regular expressions, written out again into CPackSourceConfig.cmake, where
# a backslash would need escaping twice over: [.] needs none.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git" "/build[^/]*/" "/__pycache__/" "/bench/corpora/")

include(CPack)
