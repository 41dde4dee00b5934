#!/bin/sh
# The build records the commit it builds: a small project that includes
# cmake/BuildInfo.cmake is configured once in a scratch git repository,
# then rebuilt after each commit without configuring again. Each build must
# show the new revision and commit time; a build without a new commit must
# leave the program alone, and a tree without git must read N/A.
# Usage: build_info_test.sh <source dir of the project>
set -eu
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=$tmp/src
mkdir -p "$src/cmake" "$src/src/frame"
cp "$root/cmake/BuildInfo.cmake" "$root/cmake/WriteBuildInfo.cmake" "$src/cmake/"
cp "$root/src/frame/build_info_values.h.in" "$src/src/frame/"
cat >"$src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(build_info_check C)
include(cmake/BuildInfo.cmake)
add_executable(show show.c)
target_include_directories(show PRIVATE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(show nalu_build_info)
CM
cat >"$src/show.c" <<'C'
#include <stdio.h>
#include "frame/build_info_values.h"
int main(void) { printf("%s %s\n", NALU_BUILD_COMMIT_TIME, NALU_BUILD_COMMIT_REVISION); return 0; }
C

fail() { echo "FAIL: $*" >&2; exit 1; }
commit() {  # commit <unix time>
  echo "$1" >"$src/stamp"
  git -C "$src" add -A
  GIT_AUTHOR_DATE="@$1 +0000" GIT_COMMITTER_DATE="@$1 +0000" \
    git -C "$src" -c user.name=t -c user.email=t@t commit -qm "at $1"
}
expect_build() {  # expect_build <build dir> <expected output>
  cmake --build "$1" >/dev/null || fail "build failed"
  got=$("$1/show")
  [ "$got" = "$2" ] || fail "expected '$2', got '$got'"
}

git -C "$src" init -q
commit 1700000000
cmake -S "$src" -B "$tmp/b" -G Ninja >/dev/null
expect_build "$tmp/b" "2023-11-14T22:13:20Z $(git -C "$src" rev-parse HEAD)"

commit 1700086400
expect_build "$tmp/b" "2023-11-15T22:13:20Z $(git -C "$src" rev-parse HEAD)"

before=$(stat -c %y "$tmp/b/show")
cmake --build "$tmp/b" >/dev/null || fail "build failed"
after=$(stat -c %y "$tmp/b/show")
[ "$before" = "$after" ] || fail "a build without a new commit relinked the program"

rm -rf "$src/.git"
cmake -S "$src" -B "$tmp/n" -G Ninja >/dev/null
expect_build "$tmp/n" "N/A N/A"
echo ok
