#!/usr/bin/env bash
# Installs the build into a temporary prefix (and once more through DESTDIR),
# then builds a consumer against it through the CMake package and through
# pkg-config, and runs it.
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for f in bin/Tarn share/man/man1/Tarn.1 include/tarn/tarn_hash.h \
         include/tarn/fnv1a_lanes.h include/tarn/crc32_slice.h; do
  [[ -f $prefix/$f ]] || { echo "missing $f"; exit 1; }
done
lib=$(find "$prefix" -name libtarn_hash.a | head -1)
[[ -n $lib ]] || { echo "missing libtarn_hash.a"; exit 1; }
pc=$(find "$prefix" -name tarn.pc | head -1)
config=$(find "$prefix" -name TarnConfigVersion.cmake | head -1)
[[ -n $pc && -n $config ]] || { echo "missing tarn.pc or TarnConfigVersion.cmake"; exit 1; }

DESTDIR=$work/stage cmake --install "$build" --prefix /opt/tarn > /dev/null
[[ -x $work/stage/opt/tarn/bin/Tarn ]] || { echo "DESTDIR install missing"; exit 1; }

# A complete run ends with status 1; its "Performance:" line tells it apart.
out=$("$prefix/bin/Tarn" "$source_dir/samples/keys.txt" 8 || true)
grep -q "^Performance: " <<< "$out" ||
  { echo "installed Tarn did not complete a run"; exit 1; }
[[ -x $prefix/bin/tarn-ideal ]] || { echo "missing tarn-ideal"; exit 1; }

cmake -S "$source_dir/tests/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/consumer.log"
cmake --build "$work/consumer" > /dev/null
"$work/consumer/consumer"

PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tarn > "$work/flags"
${CXX:-c++} -std=c++20 "$source_dir/tests/consumer/main.cpp" -o "$work/pc-consumer" \
  $(cat "$work/flags")
"$work/pc-consumer"
echo "install test passed"
