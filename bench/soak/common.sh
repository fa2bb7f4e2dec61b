# Shared by the soak and load runs: a Release build of trelvo-upload and
# trelvo-standin, a scratch folder, a stand-in on a free loopback port, and
# readings of a process's resident memory and open descriptors.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TRELVO_SOAK_BUILD:-$root/build-soak}
readme=$root/bench/README.md

build_tools() {
    for tool in cmake ninja curl sha256sum; do
        if ! command -v "$tool" >/dev/null; then
            "$root/scripts/install-deps"
            break
        fi
    done
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=OFF \
        -DTRELVO_BUILD_BENCH=OFF -DTRELVO_SANITIZE= >/dev/null
    cmake --build "$build" --target trelvo-upload trelvo-standin >/dev/null
    uploader=$build/cli/trelvo-upload
    standin=$build/standin/trelvo-standin
}

work=""
standin_pid=""
cleanup() {
    if [[ -n $standin_pid ]]; then
        kill "$standin_pid" 2>/dev/null || true
        wait "$standin_pid" 2>/dev/null || true
    fi
    if [[ -n $work ]]; then rm -rf "$work"; fi
}

make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-soak-XXXXXX")
    trap cleanup EXIT
}

# start_standin USER PASSWORD: an account, then the service on 127.0.0.1 with
# a free port; sets standin_pid, port and store.
start_standin() {
    store=$work/store
    printf '%s\n' "$2" | "$standin" --store "$store" --add-account "$1" >/dev/null
    "$standin" --listen 127.0.0.1:0 --store "$store" --quiet >"$work/standin.out" 2>"$work/standin.err" &
    standin_pid=$!
    for _ in $(seq 200); do
        grep -q 'Listening on' "$work/standin.out" 2>/dev/null && break
        sleep 0.05
    done
    port=$(sed -n 's|.*Listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/standin.out")
    [[ -n $port ]] || { echo "trelvo-standin did not start" >&2; cat "$work/standin.err" >&2; exit 1; }
    export TRELVO_UPLOAD_SERVER=127.0.0.1:$port
}

# Resident memory in KiB and open descriptors of a running process.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | wc -l; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# make_file PATH BYTES: random bytes.
make_file() { head -c "$2" /dev/urandom >"$1"; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

# readme_section NAME TEXT: puts TEXT between this run's markers in
# bench/README.md, or appends the section when it is not there yet.
# TRELVO_SOAK_README=no leaves the file alone.
readme_section() {
    [[ ${TRELVO_SOAK_README:-yes} != no ]] || return 0
    replace_section "$readme" "$1" "$2" ||
        printf '\n%s\n%s\n%s\n' "<!-- $1:begin -->" "$2" "<!-- $1:end -->" >>"$readme"
}

machine_line() {
    printf 'Measured %s on %s, %s cores, Linux %s.' "$(date -u +%Y-%m-%d)" \
        "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)" "$(nproc)" "$(uname -r)"
}
