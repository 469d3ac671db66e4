#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures Tarn's sources as users do, in a scratch folder:
#   configure_test.sh SOURCE CXX optional
#     without GoogleTest, Google Benchmark and CLI11: one notice for each, naming the
#     package and the option, and the tool still builds and runs; without
#     nlohmann/json alone, a notice naming it only; with TARN_REQUIRE_PEERS=ON
#     the same configure fails.
#   configure_test.sh SOURCE CXX subproject
#     added to another project with add_subdirectory: no tests, benchmarks or
#     install rules of Tarn's in the parent, and Tarn::hash links.
set -euo pipefail
source_dir=$1
cxx=$2
mode=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "$*"; exit 1; }
without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

case $mode in
optional)
  # CLI11 missing too: tarn-compare is left out the same way.
  cmake -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" "${without[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
    > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
  cat "$work/configure.log"
  grep -qx "Tarn: GoogleTest not found, so the unit tests are left out; install libgtest-dev, or configure with -DTARN_BUILD_TESTS=OFF" \
    "$work/configure.log" || fail "no notice for GoogleTest"
  grep -qx "Tarn: CLI11 not found, so tarn-compare is left out; install libcli11-dev, or configure with -DTARN_BUILD_COMPARE=OFF" \
    "$work/configure.log" || fail "no notice for CLI11"
  grep -qx "Tarn: Google Benchmark not found, so tarn_hash_bench is left out; install libbenchmark-dev, or configure with -DTARN_BUILD_BENCHMARKS=OFF" \
    "$work/configure.log" || fail "no notice for Google Benchmark"
  # Warnings would bury the notice: the configure prints none.
  if grep -q "CMake Warning" "$work/configure.log"; then fail "configure printed a warning"; fi
  cmake --build "$work/build" --target Tarn -j 2 > "$work/build.log" ||
    { cat "$work/build.log"; fail "Tarn did not build"; }
  out=$("$work/build/Tarn" "$source_dir/samples/keys.txt" 16 || true)
  grep -q "^Performance: " <<< "$out" || fail "Tarn did not complete a run: $out"

  # nlohmann/json missing alone: the notice names it and nothing that is there.
  cmake -S "$source_dir" -B "$work/json" -DCMAKE_CXX_COMPILER="$cxx" "${without[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON > "$work/json.log" 2>&1 ||
    { cat "$work/json.log"; fail "configure without nlohmann/json failed"; }
  grep -qx "Tarn: nlohmann/json not found, so tarn-compare is left out; install nlohmann-json3-dev, or configure with -DTARN_BUILD_COMPARE=OFF" \
    "$work/json.log" || { cat "$work/json.log"; fail "no notice naming nlohmann/json alone"; }

  if cmake -S "$source_dir" -B "$work/required" -DCMAKE_CXX_COMPILER="$cxx" "${without[@]}" \
       -DTARN_REQUIRE_PEERS=ON > "$work/required.log" 2>&1; then
    fail "TARN_REQUIRE_PEERS=ON configured without GoogleTest"
  fi
  grep -q "GoogleTest not found (TARN_REQUIRE_PEERS is ON): install libgtest-dev" \
    "$work/required.log" || { cat "$work/required.log"; fail "no error naming GoogleTest"; }
  ;;
subproject)
  mkdir "$work/parent"
  cat > "$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(Parent LANGUAGES CXX)
add_subdirectory("$source_dir" tarn)
foreach(target tarn_tests tarn_large_file_test tarn_hash_bench tarn_scan_bench)
  if(TARGET \${target})
    message(FATAL_ERROR "Tarn added its \${target} to the parent project")
  endif()
endforeach()
add_executable(consumer "$source_dir/tests/consumer/main.cpp")
target_link_libraries(consumer PRIVATE Tarn::hash)
EOF
  cmake -S "$work/parent" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "parent project did not configure"; }
  if grep -q "^Tarn: " "$work/configure.log"; then
    cat "$work/configure.log"; fail "the parent was told about Tarn's optional parts"
  fi
  cmake --build "$work/build" --target consumer -j 2 > "$work/build.log" ||
    { cat "$work/build.log"; fail "consumer did not build"; }
  "$work/build/consumer"
  [[ ! -e $work/build/tarn/CTestTestfile.cmake ]] || fail "Tarn registered tests in the parent"
  cmake --install "$work/build" --prefix "$work/prefix" > /dev/null
  [[ ! -e $work/prefix ]] || fail "the parent's install holds Tarn's files: $(find "$work/prefix" -type f)"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "configure test passed ($mode)"
