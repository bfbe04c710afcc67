#!/usr/bin/env bash
# Sets up, builds and runs every test; prints the output of the tests that fail.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
cd "$here/build"
ctest --output-on-failure -j"$(nproc)"
