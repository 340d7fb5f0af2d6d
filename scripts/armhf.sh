# 32-bit ARM (armhf) Debian roots for the test command, run under
# qemu-user-static.  Sourced after lib.sh, not run.
#
# A root is made once with debootstrap from Debian's archive and kept outside
# the clone, under $QVS_CACHE (default /var/cache/qvs-native), in a folder
# named after its suite and a hash of its package list; a repeat run finds
# it there.

cache_dir=${QVS_CACHE:-/var/cache/qvs-native}

# cached_folder DIR COMMAND...: makes DIR once, by COMMAND... run with the
# folder to fill (DIR.partial, made empty) as its last argument; the folder
# becomes DIR, marked complete, only when COMMAND succeeds, so a DIR that is
# there is whole.  Runs that want DIR at the same time make it once, the
# others waiting for it.  COMMAND's exit status where it fails.
cached_folder() {
    local dir=$1
    shift
    mkdir -p "$(dirname "$dir")" || return 1
    (
        flock 9
        [ -e "$dir/.complete" ] && exit 0
        work=$dir.partial
        rm -rf "$work" && mkdir -p "$work" || exit 1
        "$@" "$work" || exit
        touch "$work/.complete"
        rm -rf "$dir" && mv "$work" "$dir"
    ) 9>"$dir.lock"
}

# apt_debian_mirror: prints the Debian archive this machine's own apt sources
# name, so that the roots come from the same mirror or proxy as its packages:
# the URI of the first entry, one-line ("deb [options] URI SUITE main...") or
# deb822 ("Types: deb", "URIs: URI", "Suites: SUITE", "Components: main..."),
# that serves this machine's release (the codename of /etc/os-release) with
# the component main.  Prints nothing when there is none.
apt_debian_mirror() {
    local codename
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    local files=() file
    [ -r /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -r "$file" ] && files+=("$file")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v codename="$codename" '
        function has(list, word,   n, parts, i) {
            n = split(list, parts, /[ \t]+/)
            for (i = 1; i <= n; i++) if (parts[i] == word) return 1
            return 0
        }
        function found(uri) { print uri; done = 1; exit }
        function stanza_end() {
            if (types != "" && has(types, "deb") && enabled != "no" && has(suites, codename) &&
                has(components, "main")) { split(uris, u, /[ \t]+/); found(u[1]) }
            types = uris = suites = components = enabled = ""
        }
        FNR == 1 { stanza_end() }
        /^[ \t]*#/ { next }
        FILENAME ~ /\.list$/ || FILENAME ~ /sources\.list$/ {
            line = $0
            sub(/\[[^]]*\]/, "", line)
            n = split(line, f, /[ \t]+/)
            i = f[1] == "" ? 2 : 1
            if (f[i] == "deb" && f[i + 2] == codename && has(substr(line, index(line, f[i + 2])), "main")) {
                found(f[i + 1])
            }
            next
        }
        /^[ \t]*$/ { stanza_end(); next }
        { key = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value) }
        key == "types:" { types = value }
        key == "uris:" { uris = value }
        key == "suites:" { suites = value }
        key == "components:" { components = value }
        key == "enabled:" { enabled = tolower(value) }
        END { if (!done) stanza_end() }
    ' "${files[@]}"
}
debian_mirror=${QVS_DEBIAN_MIRROR:-$(apt_debian_mirror)}

# debian_mirror_known: fails, saying why, when there is no mirror to make
# roots from.
debian_mirror_known() {
    [ -n "$debian_mirror" ] && return 0
    echo "no Debian archive for $(. /etc/os-release 2>/dev/null && echo "$VERSION_CODENAME") with main in this" \
        "machine's apt sources: set QVS_DEBIAN_MIRROR to the archive's URI" >&2
    return 1
}

# armhf_ready: whether this machine can run armhf binaries, setting that up
# where it can (as root: the packages, binfmt_misc, qemu-arm).  Otherwise it
# skips (lib.sh's skip): the caller's suite is skipped.
armhf_ready() {
    if [ "$(id -u)" -ne 0 ]; then
        skip "armhf: not root, so no debootstrap and no chroot"
        return
    fi
    # One at a time: suites that run side by side may all get here at once.
    mkdir -p "$cache_dir" || return 1
    (
        flock 9
        ensure_packages debootstrap qemu-user-static binfmt-support
        if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null
        fi
        [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --enable qemu-arm >/dev/null 2>&1
        true
    ) 9>"$cache_dir/setup.lock"
    if ! grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null; then
        skip "armhf: this machine cannot run armhf binaries (no qemu-arm in binfmt_misc)"
        return
    fi
    # Without the F flag the kernel looks for qemu-arm inside the root, where
    # there is none.
    if ! grep -q '^flags: .*F' /proc/sys/fs/binfmt_misc/qemu-arm; then
        skip "armhf: qemu-arm is registered without the F flag, so no armhf binary runs in a root"
        return
    fi
}

# armhf_root SUITE PACKAGE...: prints the path of a cached armhf root of
# SUITE with PACKAGE... installed, making it first when there is none.  Runs
# that want the same root at the same time make it once: the first makes it,
# the others wait for it.
armhf_root() {
    local suite=$1
    shift
    debian_mirror_known || return 1
    local key dir
    key=$(printf '%s\n' "$suite" "$debian_mirror" "$@" | sha256sum | cut -c1-12)
    dir=$cache_dir/armhf-$suite-$key
    mkdir -p "$cache_dir" || return 1
    (
        if ! flock -n 9; then
            echo "armhf: waiting for the $suite root that another run is making ($dir)" >&2
            flock 9
        fi
        [ -e "$dir/.complete" ] && exit 0
        work=$dir.partial
        rm -rf "$work"
        include=$(IFS=,; echo "$*")
        echo "armhf: making the $suite root (debootstrap, a few minutes; cached in $dir)" >&2
        if ! debootstrap --arch=armhf --variant=minbase --include="$include" "$suite" "$work" "$debian_mirror" \
            >"$work.log" 2>&1; then
            tail -20 "$work.log" >&2
            exit 1
        fi
        touch "$work/.complete"
        rm -rf "$dir" && mv "$work" "$dir"
    ) 9>"$dir.lock" || return 1
    echo "$dir"
}

# armhf_run [--bind HOSTDIR:DIR]... ROOT COMMAND...: runs COMMAND (a shell
# command line) in ROOT with /proc, /dev and the source tree (at /src,
# read-only) mounted, and /work a writable folder of the root for build
# products.  Each --bind mounts HOSTDIR (made if missing) writable at DIR
# inside the root.  The mounts live in a mount namespace of the command's
# own, so they vanish with it whatever it does, and commands may run in the
# same root at the same time.
armhf_run() {
    local binds=()
    while [ "${1:-}" = --bind ]; do
        binds+=("$2")
        shift 2
    done
    local dir=$1 bind
    shift
    mkdir -p "$dir/src" "$dir/work"
    for bind in "${binds[@]}"; do
        mkdir -p "${bind%%:*}" "$dir/${bind#*:}" || return 1
    done
    unshare --mount --propagation private /bin/bash -ec '
        dir=$1 src=$2 count=$3
        shift 3
        mount --bind /proc "$dir/proc"
        mount --rbind /dev "$dir/dev"
        mount --bind "$src" "$dir/src"
        mount -o remount,ro,bind "$dir/src"
        while [ "$count" -gt 0 ]; do
            mount --bind "${1%%:*}" "$dir/${1#*:}"
            shift
            count=$((count - 1))
        done
        exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            /bin/sh -c "$1"
    ' armhf_run "$dir" "$root" "${#binds[@]}" "${binds[@]}" "$*"
}

# The packages that stand in, in the bullseye root, for the pip step that
# builds the wheel on a bullseye Pi (`pip install 'meson>=1.0'
# 'meson-python>=0.12'`: bullseye has no meson-python and meson 0.56): this
# machine's release's own architecture-independent builds of meson,
# meson-python and what they import, pure Python.
wheel_tools_packages=(meson python3-mesonpy python3-pyproject-metadata python3-tomli python3-typing-extensions)

# wheel_tools: prints a folder with wheel_tools_packages unpacked into it
# (dpkg-deb -x: usr/bin/meson, usr/lib/python3/dist-packages), for PATH and
# PYTHONPATH, fetching them first through this machine's apt, from the
# archive its sources name (that of debian_mirror).  The folder is cached,
# named after the packages' names and versions.
# fetch_wheel_tools PACKAGE=VERSION... WORK: the packages downloaded into
# WORK/debs and unpacked into WORK/root, their list in WORK/packages.
fetch_wheel_tools() {
    local work=${!#} deb
    mkdir -p "$work/debs" || return 1
    if ! (cd "$work/debs" && apt-get download -qq "${@:1:$#-1}") >"$work.log" 2>&1; then
        cat "$work.log" >&2
        return 1
    fi
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$work/root" || return 1
    done
    printf '%s\n' "${@:1:$#-1}" >"$work/packages"
}

wheel_tools() {
    local pkg version names=() key dir
    [ -n "$(find /var/lib/apt/lists -name '*_Packages*' -print -quit 2>/dev/null)" ] || apt-get update -qq
    for pkg in "${wheel_tools_packages[@]}"; do
        version=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
        if [ -z "$version" ]; then
            echo "wheel tools: apt knows no package $pkg here" >&2
            return 1
        fi
        names+=("$pkg=$version")
    done
    key=$(printf '%s\n' "${names[@]}" | sha256sum | cut -c1-12)
    dir=$cache_dir/wheel-tools-$key
    cached_folder "$dir" fetch_wheel_tools "${names[@]}" || return 1
    echo "$dir"
}
