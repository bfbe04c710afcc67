#!/usr/bin/env bash
# The world a test or a benchmarked program runs in, made under a fresh root folder: TMPDIR (where
# the local socket "zv_service" lives), HOME, XDG folders and the working directory root/work, on
# Qt's offscreen platform with no deploy.ini. tests/run-isolated.sh sources this file; ServiceProcess
# runs it as a program:
#   world.sh ROOT [--log-file]   makes the world and prints its variables as NAME=VALUE lines (an
#                                empty value: unset); with --log-file, root/work/logging_p2p.conf
#                                sends the service's log to root/work/zv_service.log
#   world.sh --xvfb FD           becomes an Xvfb that writes its display number to FD

# Makes the world under $1 and sets zv_world_vars to its NAME=VALUE pairs.
zv_make_world() {
    local root=$1
    mkdir -p "$root"/{tmp,home,config,data,cache,runtime,work} || return 1
    chmod 700 "$root/runtime"
    zv_world_vars=("TMPDIR=$root/tmp" "HOME=$root/home" "XDG_CONFIG_HOME=$root/config"
                   "XDG_DATA_HOME=$root/data" "XDG_CACHE_HOME=$root/cache" "XDG_RUNTIME_DIR=$root/runtime"
                   "ZV_DEPLOY_INI=" "DISPLAY=" "QT_QPA_PLATFORM=offscreen")
    if [ "${2:-}" = --log-file ]; then
        cat > "$root/work/logging_p2p.conf" <<EOF || return 1
* GLOBAL:
    FORMAT = "%datetime %level [%logger] %msg"
    FILENAME = "$root/work/zv_service.log"
    TO_FILE = true
    TO_STANDARD_OUTPUT = false
EOF
    fi
}

# Exports the world's variables into this shell.
zv_enter_world() {
    local pair
    for pair in "${zv_world_vars[@]}"; do
        if [ -n "${pair#*=}" ]; then export "$pair"; else unset "${pair%%=*}"; fi
    done
}

# Replaces this shell with an Xvfb (1920x1080) that writes its display number to descriptor $1.
zv_exec_xvfb() {
    exec Xvfb -displayfd "$1" -screen 0 1920x1080x24 -nolisten tcp
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "${1:-}" = --xvfb ]; then
        zv_exec_xvfb "$2"
    fi
    zv_make_world "$@" || exit 1
    printf '%s\n' "${zv_world_vars[@]}"
fi
