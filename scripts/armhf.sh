# 32-bit ARM (armhf) Debian roots for the test command, run under
# qemu-user-static.  Sourced after lib.sh, not run.
#
# A root is made once with debootstrap from Debian's archive and kept outside
# the clone, under $QVS_CACHE (default /var/cache/qvs-native), in a folder
# named after its suite and a hash of its package list; a repeat run finds
# it there.

cache_dir=${QVS_CACHE:-/var/cache/qvs-native}
debian_mirror=${QVS_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# armhf_ready: whether this machine can run armhf binaries, setting that up
# where it can (as root: the packages, binfmt_misc, qemu-arm).  Prints why
# not and fails otherwise.
armhf_ready() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "armhf: not root, so no debootstrap and no chroot: skipped"
        return 1
    fi
    ensure_packages debootstrap qemu-user-static binfmt-support
    if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null
    fi
    [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --enable qemu-arm >/dev/null 2>&1
    if ! grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null; then
        echo "armhf: this machine cannot run armhf binaries (no qemu-arm in binfmt_misc): skipped"
        return 1
    fi
}

# armhf_root SUITE PACKAGE...: prints the path of a cached armhf root of
# SUITE with PACKAGE... installed, making it first when there is none.
armhf_root() {
    local suite=$1
    shift
    local key dir
    key=$(printf '%s\n' "$suite" "$debian_mirror" "$@" | sha256sum | cut -c1-12)
    dir=$cache_dir/armhf-$suite-$key
    if [ ! -e "$dir/.complete" ]; then
        local work=$dir.partial
        rm -rf "$work"
        mkdir -p "$cache_dir"
        local include
        include=$(IFS=,; echo "$*")
        echo "armhf: making the $suite root (debootstrap, a few minutes; cached in $dir)" >&2
        if ! debootstrap --arch=armhf --variant=minbase --include="$include" "$suite" "$work" "$debian_mirror" \
            >"$work.log" 2>&1; then
            tail -20 "$work.log" >&2
            return 1
        fi
        touch "$work/.complete"
        rm -rf "$dir" && mv "$work" "$dir"
    fi
    echo "$dir"
}

# armhf_run ROOT COMMAND...: runs COMMAND (a shell command line) in ROOT with
# /proc, /dev and the source tree (at /src, read-only) mounted, and /work a
# writable folder of the root for build products.  The mounts are undone
# whatever the command does.
armhf_run() {
    local dir=$1
    shift
    mkdir -p "$dir/src" "$dir/work"
    mount --bind /proc "$dir/proc" &&
        mount --bind /dev "$dir/dev" &&
        mount --bind "$root" "$dir/src" &&
        mount -o remount,ro,bind "$dir/src" || {
        armhf_unmount "$dir"
        return 1
    }
    local status=0
    chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        /bin/sh -c "$*" || status=$?
    armhf_unmount "$dir"
    return $status
}

armhf_unmount() {
    local dir=$1 m
    for m in src dev proc; do
        mountpoint -q "$dir/$m" && umount -l "$dir/$m"
    done
    return 0
}
