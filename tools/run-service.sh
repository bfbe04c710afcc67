#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground (Ctrl-C stops it). Without a display it
# runs on Qt's offscreen platform.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
exec "$here/build/bin/zv_service" "$@"
