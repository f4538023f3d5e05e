#!/usr/bin/env bash
# Build the extension with one instrumentation option and stage a private copy of the package
# with that build, so the source tree stays as it is. Prints the folder to put on PYTHONPATH.
# Usage: tools/staged_build.sh NAME CMAKE_OPTION PYTHON (the build goes to build/NAME)
set -euo pipefail
name=${1:?usage: tools/staged_build.sh NAME CMAKE_OPTION PYTHON}
option=${2:?usage: tools/staged_build.sh NAME CMAKE_OPTION PYTHON}
py=${3:?usage: tools/staged_build.sh NAME CMAKE_OPTION PYTHON}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$name"
stage="$build/stage"

# The build's own output goes to the error stream: the standard one carries the stage's path.
cmake -S "$root" -B "$build" "-D$option=ON" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >&2

rm -rf "$stage"
mkdir -p "$stage"
cp -r "$root/src/vulmer_pallix_backtest" "$stage/"
find "$stage" -name '*.so' -delete
cp "$build"/positions*.so "$stage/vulmer_pallix_backtest/modules/positions/"
cp "$build"/orders*.so "$stage/vulmer_pallix_backtest/modules/orders/"
echo "$stage"
