#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of the build and checks it: its files are exactly
# those that `cmake --install --prefix /usr` installs, its control fields are
# right, its man pages and changelog are gzipped, and lintian finds no error.
# Exits with 77 (skipped) where dpkg-deb is missing, or dpkg-shlibdeps, without
# which the package would name none of the libraries Tarn links.
#   package_test.sh BUILD VERSION CPACK
set -euo pipefail
build=$1
version=$2
cpack=$3
for program in dpkg-deb dpkg-shlibdeps; do
  command -v $program > /dev/null || { echo "$program not found: package check skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "$*"; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
# CPack reads the configuration files that CMake wrote; a warning there is a
# mistake in Tarn's CMake code. The source package's configuration is read too.
"$cpack" --config "$build/CPackSourceConfig.cmake" -B "$work/source" > "$work/cpack-source.log" 2>&1 ||
  { cat "$work/cpack-source.log"; exit 1; }
if grep -q 'CMake Warning\|CMake Error\|Syntax error' "$work/cpack.log" "$work/cpack-source.log"; then
  cat "$work/cpack.log" "$work/cpack-source.log"
  fail "cpack warns"
fi
deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
[[ $(wc -l <<< "$deb") -eq 1 && -n $deb ]] || fail "expected one .deb, found: $deb"
[[ $(basename "$deb") == "tarn_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package file name $(basename "$deb")"

# What a plain install to /usr puts where, against what the package holds.
DESTDIR=$work/root cmake --install "$build" --prefix /usr > /dev/null
sed "s|^$work/root||" "$build/install_manifest.txt" | LC_ALL=C sort > "$work/manifest"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | LC_ALL=C sort \
  > "$work/contents"
diff -u "$work/manifest" "$work/contents" ||
  fail "the package's files differ from the install manifest (-manifest +package)"
grep -q '^/usr/bin/Tarn$' "$work/contents" || fail "no /usr/bin/Tarn in the package"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == tarn ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), project $version"
# python3 for tarn-plot, libc6 (and libstdc++6) from dpkg-shlibdeps for Tarn.
depends=$(field Depends)
for d in python3 libc6 libstdc++6; do
  [[ ", $depends," == *", $d "* || ", $depends," == *", $d,"* ]] || fail "Depends lacks $d: $depends"
done

dpkg-deb -x "$deb" "$work/unpacked"
# Every program has its man page, gzipped like the changelog.
for program in "$work"/unpacked/usr/bin/*; do
  page=usr/share/man/man1/$(basename "$program").1.gz
  [[ -f $work/unpacked/$page ]] || fail "no man page for $(basename "$program")"
  gzip -t "$work/unpacked/$page" || fail "$page is not gzipped"
done
gzip -t "$work/unpacked/usr/share/doc/tarn/changelog.gz" || fail "changelog.gz is not gzipped"
[[ -s $work/unpacked/usr/share/doc/tarn/copyright ]] || fail "no copyright file"
head -n 1 "$work/unpacked/usr/bin/tarn-plot" | grep -qx '#!/usr/bin/python3' ||
  fail "tarn-plot does not name /usr/bin/python3"
# tarn-ideal finds the tarn-compare beside it, wherever the two are.
if [[ -e $work/unpacked/usr/bin/tarn-ideal ]]; then
  # A whole report: its ratio line, Tarn's three statistics lines and the
  # lines after them.
  row='Keys = 3; 1 x MAXcollisionsAtSomeSlots = 2; HASHfreeSLOTS = 2; HashUtilization = 50%; Collisions = 1'
  printf '%s\n' 'Keys vs Slots ratio: 0:1 or 3:4' "F : $row" "G : $row" "H : $row" \
    'Physical Lines: 3' 'Shortest Line : 1' 'Longest Line  : 1' 'Performance: inf bytes per clock' |
    env -u TARN_COMPARE PATH=/nonexistent "$work/unpacked/usr/bin/tarn-ideal" > "$work/ideal" ||
    fail "the packaged tarn-ideal failed"
  grep -q '^Ideal random hash for 3 keys in 4 slots:$' "$work/ideal" || fail "tarn-ideal: $(cat "$work/ideal")"
fi
# The changelog's newest entry is this version.
newest=$(zcat "$work/unpacked/usr/share/doc/tarn/changelog.gz")
newest=${newest%%$'\n'*}
[[ $newest == "tarn ($version) "* ]] || fail "changelog's newest entry is not $version: $newest"

if ! command -v lintian > /dev/null; then
  echo "lintian not found: the package is not linted"
else
  lintian --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 || true
  cat "$work/lintian"
  grep -q '^E: ' "$work/lintian" && fail "lintian reports errors"
fi
echo "package test passed: $(basename "$deb")"
