#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite.
#   scripts/test.sh              formatting check, then the normal build in build/
#   SANITIZE=1 scripts/test.sh   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   TSAN=1 scripts/test.sh       ThreadSanitizer in build-tsan/, the tests labelled `threads`
# JOBS=N (with any of them) runs at most N compile jobs and N tests at once;
# by default Ninja picks the compile jobs and one test runs per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The normal run first checks that every C++ source of the repository is as
# the project's .clang-format lays it out (clang-format -i mends it).
if [ "${TSAN:-0}" != 1 ] && [ "${SANITIZE:-0}" != 1 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
  else
    find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror
  fi
fi

labels=()
if [ "${TSAN:-0}" = 1 ]; then
  dir=build-tsan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TSAN=ON -DQUILLMAR_BENCH=OFF
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  labels=(-L threads)
elif [ "${SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON -DQUILLMAR_BENCH=OFF
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_WERROR=ON
fi
cmake --build "$dir" ${JOBS:+-j "$JOBS"}
ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" "${labels[@]}"
