#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix (and once more through DESTDIR),
# then builds a consumer against it through the CMake package and through
# pkg-config, and runs it; installs each component alone and checks that it
# holds its own files and no others.
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "$*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for f in bin/Tarn bin/tarn-ideal share/man/man1/Tarn.1.gz share/man/man1/tarn-ideal.1.gz \
         share/doc/tarn/copyright include/tarn/tarn_hash.h include/tarn/fnv1a_lanes.h \
         include/tarn/crc32_slice.h; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
for page in Tarn tarn-ideal; do
  gzip -t "$prefix/share/man/man1/$page.1.gz" || fail "$page.1.gz is no gzip file"
  # `man PAGE` finds it there.
  if command -v man > /dev/null; then
    found=$(MANPATH=$prefix/share/man man -w "$page")
    [[ $found == "$prefix/share/man/man1/$page.1.gz" ]] || fail "man -w $page gives $found"
  fi
done
# Only the public headers, and only under tarn/: the internal ones (*_impl.h,
# load_le.h) stay in the source tree, and no generic name such as
# crc32_slice.h lies directly in include/.
headers=$(cd "$prefix/include" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[[ $headers == "./tarn/crc32_slice.h ./tarn/fnv1a_lanes.h ./tarn/tarn_hash.h " ]] ||
  fail "installed headers are: $headers"
lib=$(find "$prefix" -name libtarn_hash.a | head -1)
[[ -n $lib ]] || fail "missing libtarn_hash.a"
pc=$(find "$prefix" -name tarn.pc | head -1)
config=$(find "$prefix" -name TarnConfig.cmake | head -1)
[[ -n $pc && -n $config && -f $(dirname "$config")/TarnConfigVersion.cmake ]] ||
  fail "missing tarn.pc, TarnConfig.cmake or TarnConfigVersion.cmake"

DESTDIR=$work/stage cmake --install "$build" --prefix /opt/tarn > /dev/null
[[ -x $work/stage/opt/tarn/bin/Tarn ]] || fail "DESTDIR install missing"

# A complete run ends with status 1; its "Performance:" line tells it apart.
out=$("$prefix/bin/Tarn" "$source_dir/samples/keys.txt" 8 || true)
grep -q "^Performance: " <<< "$out" || fail "installed Tarn did not complete a run"
ideal=$("$prefix/bin/tarn-ideal" <<< "$out")
grep -q "^Ideal random hash for 20,000 keys in 256 slots" <<< "$ideal" ||
  fail "installed tarn-ideal did not read the installed Tarn's report: $ideal"

# The consumer includes <tarn/tarn_hash.h>; its CMakeLists also refuses an
# include path that holds the headers' own folder.
cmake -S "$source_dir/tests/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/consumer.log" || { cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" > /dev/null
"$work/consumer/consumer"

PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tarn > "$work/flags"
${CXX:-c++} -std=c++20 "$source_dir/tests/consumer/main.cpp" -o "$work/pc-consumer" \
  $(cat "$work/flags")
"$work/pc-consumer"
# The folder above tarn/, not tarn/ itself, is pkg-config's one include path.
read -r -a include_flags < <(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags-only-I tarn)
[[ ${#include_flags[@]} -eq 1 && ${include_flags[0]} == -I* &&
   $(realpath "${include_flags[0]#-I}") == $(realpath "$prefix/include") ]] ||
  fail "pkg-config include flags: ${include_flags[*]}"

# Components: Runtime is the tool alone, Development the library alone.
cmake --install "$build" --prefix "$work/runtime" --component Runtime > /dev/null
cmake --install "$build" --prefix "$work/development" --component Development > /dev/null
for f in bin/Tarn bin/tarn-ideal share/man/man1/Tarn.1.gz share/man/man1/tarn-ideal.1.gz; do
  [[ -f $work/runtime/$f ]] || fail "Runtime component lacks $f"
  [[ -e $work/development/$f ]] && fail "Development component holds $f"
done
for f in include/tarn/tarn_hash.h "${lib#"$prefix/"}" "${pc#"$prefix/"}" "${config#"$prefix/"}"; do
  [[ -f $work/development/$f ]] || fail "Development component lacks $f"
  [[ -e $work/runtime/$f ]] && fail "Runtime component holds $f"
done
echo "install test passed"
