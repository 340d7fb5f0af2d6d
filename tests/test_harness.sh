#!/usr/bin/env bash
# The test command's tally (scripts/test): a suite that cannot run says why
# and "skipped" and counts as skipped, in the foreground and in the
# background; a suite that is not there fails; the exit status is 0 when no
# suite failed.  The suites run are those that cannot run for a user without
# root (emulated_pi; armhf_bullseye, in the background), without CPython 3.7
# (pytest_python37) or off 32-bit ARM (armv6), so scripts/test runs as such a
# user (as nobody where this runs as root), from a copy of scripts/ that
# builds nothing.  A few seconds.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree" "$tmp/home" && cp -r "$root/scripts" "$tmp/tree/" || exit 1
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$tmp" && chown -R 65534:65534 "$tmp/tree" "$tmp/home" || exit 1
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

failures=0
# expect STATUS TEXT... -- SUITE...: scripts/test SUITE... exits with STATUS
# and prints lines that hold each TEXT.
expect() {
    local status=$1 texts=() output got=0 text wrong=()
    shift
    while [ "$1" != -- ]; do texts+=("$1"); shift; done
    shift
    output=$(cd "$tmp" && "${as_user[@]}" env HOME="$tmp/home" PYENV_ROOT="$tmp/no-pyenv" \
        bash "$tmp/tree/scripts/test" "$@" 2>&1) || got=$?
    [ "$got" -eq "$status" ] || wrong+=("exit status $got, not $status")
    for text in "${texts[@]}"; do
        grep -qF -- "$text" <<<"$output" || wrong+=("no line with \"$text\"")
    done
    if [ ${#wrong[@]} -eq 0 ]; then
        echo "scripts/test $*: exit status $status, and ${texts[*]: -1}"
        return
    fi
    for text in "${wrong[@]}"; do echo "scripts/test $*: $text"; done
    sed 's/^/  | /' <<<"$output"
    failures=$((failures + 1))
}

expect 0 "armhf: not root, so no debootstrap and no chroot: skipped" "no CPython 3.7 on this machine: skipped" \
    "not on 32-bit ARM" "== emulated_pi: skipped (" "== pytest_python37: skipped (" "== armhf_bullseye: skipped (" \
    "skipped suites: emulated_pi pytest_python37 armv6 armhf_bullseye" "suites: 0 passed, 4 skipped, 0 failed" \
    -- emulated_pi armhf_bullseye pytest_python37 armv6
expect 1 "no suite named nothing" "== nothing FAILED (" "failed suites: nothing" \
    "suites: 0 passed, 1 skipped, 1 failed" -- armv6 nothing
[ $failures -eq 0 ]
