#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt and builds the project into ./build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
packages=$(grep -v '^#' "$here/tools/packages.txt" | xargs)
if ! dpkg-query -W $packages >/dev/null 2>&1 || dpkg-query -W -f='${db:Status-Abbrev}\n' $packages | grep -qv '^ii'; then
    sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $packages
fi
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZV_CMAKE_ARGS:-}
cmake --build "$here/build"
