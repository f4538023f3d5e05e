#!/usr/bin/env bash
# Build the extension with ThreadSanitizer and run the thread tests against that build.
# Usage: tools/tsan.sh PYTHON [pytest arguments...] (default: the two thread test files)
set -euo pipefail
py=${1:?usage: tools/tsan.sh PYTHON [pytest args]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$("$root/tools/staged_build.sh" tsan POSITIONS_TSAN "$py")

# The interpreter is not instrumented: the runtime must be loaded first. Python's own allocator
# reuses memory without free(), which the runtime would take for races between owners.
export LD_PRELOAD="$(${CXX:-c++} -print-file-name=libtsan.so)"
export PYTHONMALLOC=malloc
# polars' bundled allocator starts a background thread through a pthread_create it looked up
# itself, past the runtime, and that thread crashes at its first allocation; without the thread
# the allocator only does that work on the threads that allocate.
export _RJEM_MALLOC_CONF=background_thread:false
# The first report ends the process with status 66, so a report fails the run.
export TSAN_OPTIONS="suppressions=$root/tools/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# The instrumented build is several times slower: heavy tests run fewer iterations under it.
export POSITIONS_SANITIZED=1
cd "$root"
if [ $# -eq 0 ]; then
  set -- tests/test_thread_stress.py tests/test_threads.py
fi
# Reports go to the error stream of the process that made them; pytest must not capture that
# stream at the descriptor, or a report that ends pytest's own process would be lost with it.
PYTHONPATH="$stage" "$py" -m pytest -q -p no:cacheprovider -s "$@"
