#!/usr/bin/env bash
# Build the extension and the kernel checks with AddressSanitizer and UndefinedBehaviorSanitizer,
# run the kernel checks, then the whole test suite against that build.
# Usage: tools/sanitize.sh PYTHON [pytest arguments...]
set -euo pipefail
py=${1:?usage: tools/sanitize.sh PYTHON [pytest args]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$("$root/tools/staged_build.sh" sanitize POSITIONS_SANITIZE "$py")

# The kernels' own checks first, in an instrumented program of their own (leak checks on: no
# interpreter keeps anything alive there).
kernels="$root/build/sanitize-kernels"
cmake -S "$root" -B "$kernels" -DPOSITIONS_SANITIZE=ON -DPOSITIONS_KERNEL_TESTS=ON \
  -DPOSITIONS_EXTENSION=OFF -DPOSITIONS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$kernels" --target kernel_tests -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$kernels/kernel_tests" | tail -n 1

# The interpreter is not instrumented: the runtime must be loaded first. Python keeps objects
# alive until exit on purpose, so leak detection at exit is off; the leak tests measure growth.
asan=$(${CXX:-c++} -print-file-name=libasan.so)
export LD_PRELOAD="$asan $(${CXX:-c++} -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
# The instrumented build is several times slower: heavy tests run fewer iterations under it.
export POSITIONS_SANITIZED=1
cd "$root"
PYTHONPATH="$stage" "$py" -m pytest -q -p no:cacheprovider "$@"
