#!/usr/bin/env bash
# Build the extension with AddressSanitizer and UndefinedBehaviorSanitizer and run the whole
# test suite against that build. Usage: tools/sanitize.sh PYTHON [pytest arguments...]
set -euo pipefail
py=${1:?usage: tools/sanitize.sh PYTHON [pytest args]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$("$root/tools/staged_build.sh" sanitize POSITIONS_SANITIZE "$py")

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
