#!/bin/sh
# Installs a kestro build tree into a temporary prefix and uses it as its
# users do: find_package(kestro) from a CMake project and pkg-config from a
# plain compiler line, C (list_records.c, on kestro.h) and C++
# (cpp_wrapper.cpp, on kestro.hpp), shared and static library. Every program
# reads the bundled gzip FASTQ and plain FASTA samples and must print what
# an independent reading of them (awk) gives.
#   check_consumers.sh BUILD_DIR VERSION LIBDIR INCLUDEDIR CC CXX
set -eu
build=$1 version=$2 libdir=$3 includedir=$4 cc=$5 cxx=$6
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../../data
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
major=${version%%.*}

fail() {
  echo "installed package: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# The tree: the public headers without the internal one; the shared library
# under its versioned name with the SONAME users' programs record.
[ -f "$prefix/$includedir/kestro.h" ] || fail "kestro.h not installed"
[ -f "$prefix/$includedir/kestro.hpp" ] || fail "kestro.hpp not installed"
[ ! -e "$prefix/$includedir/kestro_private.h" ] || fail "kestro_private.h installed"
[ -f "$prefix/$libdir/libkestro.so.$version" ] || fail "libkestro.so.$version not installed"
[ -f "$prefix/$libdir/libkestro.a" ] || fail "libkestro.a not installed"
soname=$(readelf -d "$prefix/$libdir/libkestro.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkestro.so.$major" ] || fail "SONAME is '$soname', not libkestro.so.$major"

# What list_records must print for each sample.
gzip -dc "$data/sample.fq.gz" |
  awk 'NR % 4 == 1 {name = substr($1, 2)} NR % 4 == 2 {print name "\t" length($0)}' >"$work/expected.fq"
awk '/^>/ {if (NR > 1) print name "\t" n; name = substr($1, 2); n = 0; next} {n += length($0)} END {print name "\t" n}' \
  "$data/sample.fa" >"$work/expected.fa"
[ -s "$work/expected.fq" ] && [ -s "$work/expected.fa" ] || fail "no expected records"

check_listing() {  # PROGRAM LABEL: list_records prints every record
  "$1" "$data/sample.fq.gz" >"$work/got.fq" || fail "$2 failed on sample.fq.gz"
  cmp -s "$work/got.fq" "$work/expected.fq" || { diff "$work/expected.fq" "$work/got.fq" | head >&2; fail "$2: wrong records from sample.fq.gz"; }
  "$1" "$data/sample.fa" >"$work/got.fa" || fail "$2 failed on sample.fa"
  cmp -s "$work/got.fa" "$work/expected.fa" || { diff "$work/expected.fa" "$work/got.fa" | head >&2; fail "$2: wrong records from sample.fa"; }
}

counts() {  # EXPECTED_FILE: "N records, B bases" of the listing
  awk -F '\t' '{n++; b += $2} END {printf "%d records, %d bases", n, b}' "$1"
}

check_copy() {  # PROGRAM LABEL: cpp_wrapper copies to gzip and reads back,
                # and reports a missing input with the library's message
  for sample in fq.gz fa; do
    want="$(counts "$work/expected.${sample%.gz}")"
    got=$("$1" "$data/sample.$sample" "$work/copy.gz") || fail "$2 failed on sample.$sample"
    [ "$got" = "$want; copy: $want" ] || fail "$2 on sample.$sample: '$got', not '$want; copy: $want'"
  done
  status=0
  "$1" "$work/missing.fq" "$work/copy.gz" >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "$2: status $status after a missing input, not 1"
  [ "$(cat "$work/err")" = "File $work/missing.fq does not exist." ] || fail "$2: wrong message: $(cat "$work/err")"
}

links_shared() {  # PROGRAM: true when it loads libkestro.so.MAJOR
  readelf -d "$1" | grep -q "(NEEDED).*\[libkestro\.so\.$major\]"
}

# find_package(kestro VERSION CONFIG)
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DKESTRO_WANTED_VERSION="$version" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "find_package(kestro $version) failed"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the CMake consumer did not build"; }
for program in list_records cpp_wrapper; do
  links_shared "$work/cmake/${program}_kestro" || fail "kestro::kestro does not link libkestro.so.$major"
  ! links_shared "$work/cmake/${program}_kestro_static" || fail "kestro::kestro_static links the shared library"
done
check_listing "$work/cmake/list_records_kestro" "C, kestro::kestro"
check_listing "$work/cmake/list_records_kestro_static" "C, kestro::kestro_static"
check_copy "$work/cmake/cpp_wrapper_kestro" "C++, kestro::kestro"
check_copy "$work/cmake/cpp_wrapper_kestro_static" "C++, kestro::kestro_static"

# The version file refuses the next major version.
if cmake -S "$here" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_CXX_COMPILER="$cxx" -DKESTRO_WANTED_VERSION="$((major + 1)).0" >"$work/next.log" 2>&1; then
  fail "find_package(kestro $((major + 1)).0) accepted version $version"
fi
grep -q 'The version found is not compatible with the version requested' "$work/next.log" ||
  { cat "$work/next.log" >&2; fail "unexpected failure asking for version $((major + 1)).0"; }

# pkg-config: the shared library, and the static one (-l:libkestro.a keeps the
# other libraries shared) with the --static line, which must carry the C++
# runtime for a C program.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion kestro)" = "$version" ] || fail "pkg-config --modversion kestro is not $version"
rpath=-Wl,-rpath,$prefix/$libdir
# shellcheck disable=SC2046  # pkg-config's flags are words
"$cc" -std=c99 -Wall -Wextra -Werror "$here/list_records.c" -o "$work/pc_c" $(pkg-config --cflags --libs kestro) "$rpath" ||
  fail "the C program did not build with pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$here/cpp_wrapper.cpp" -o "$work/pc_cxx" $(pkg-config --cflags --libs kestro) "$rpath" ||
  fail "the C++ program did not build with pkg-config"
static_libs=$(pkg-config --static --libs kestro | sed 's/-lkestro\( \|$\)/-l:libkestro.a\1/')
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror "$here/list_records.c" -o "$work/pc_c_static" $(pkg-config --cflags kestro) $static_libs ||
  fail "the C program did not build with pkg-config --static"
links_shared "$work/pc_c" || fail "pkg-config's line does not link libkestro.so.$major"
links_shared "$work/pc_cxx" || fail "pkg-config's line does not link libkestro.so.$major from C++"
! links_shared "$work/pc_c_static" || fail "the static line links the shared library"
check_listing "$work/pc_c" "C, pkg-config"
check_listing "$work/pc_c_static" "C, pkg-config --static"
check_copy "$work/pc_cxx" "C++, pkg-config"
echo "installed package: find_package and pkg-config consumers read the samples (prefix $prefix)"
