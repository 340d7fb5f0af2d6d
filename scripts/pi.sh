# An emulated Raspberry Pi 2 for the test command: the qvsspi module built for
# the GPIO character device runs in a real kernel against the Pi's own GPIO
# driver (pinctrl-bcm2835), under qemu-system-arm -M raspi2b.  Sourced after
# lib.sh (and armhf.sh, which it sources itself when it is not loaded), not
# run.
#
# Everything comes from Debian's archive: the armmp kernel with its device
# tree for the board and the watchdog module that lets the guest end QEMU,
# busybox-static and strace (armhf), fetched into $cache_dir/raspi2b-<key>
# without touching this machine's package state; Python and its libraries
# from a cached armhf root (armhf.sh), where the module is built too.  The
# guest boots from an initramfs made of those files (no disk, so no disk
# driver): /init (tests/pi/init) runs tests/pi/guest_check.py and prints one
# result line, which the suite reads from the serial console.  Then it runs
# tests/pi/guest_timing.py, which prints the bus rate on the emulated pins
# and the clock's half periods under the guest's kernel (bench/bench_spi.py
# with the modules built a second time, with the pin simulator); the suite
# shows these figures, and they decide nothing.
#
# What is slow is cached by its inputs: the kernel and tools by the package
# list, the root by its packages, the initramfs's base (Python, libraries,
# tools) by the root, the kernel and the functions that make it.  The
# module builds are incremental, and the small part of the initramfs with the
# modules, the check and the measurement is made anew on every run.

if ! declare -F armhf_root >/dev/null; then
    source "$(dirname "${BASH_SOURCE[0]}")/armhf.sh"
fi

pi_suite=bookworm
# The armhf packages taken apart for the guest: the kernel (through its
# metapackage), a shell with the usual tools, and a system-call tracer.
pi_debs=(linux-image-armmp busybox-static strace)
# The root the guest's Python and the module's build come from.
pi_root_packages=(python3 python3-dev g++ meson ninja-build pkg-config python3-pytest python3-hypothesis
    libgtest-dev linux-libc-dev)
# The whole boot, check included, may take this long; then QEMU is stopped
# and the suite fails.
pi_timeout=${QVS_PI_TIMEOUT:-300}

# pi_apt DIR ARGS...: apt-get for armhf with its state (lists, cache, the
# installed-package list) kept in DIR, so that this machine's own apt and
# dpkg state stay as they are.
pi_apt() {
    local dir=$1
    shift
    local tool=apt-get
    if [ "$1" = apt-cache ]; then
        tool=apt-cache
        shift
    fi
    "$tool" -q -o APT::Architecture=armhf -o APT::Architectures::=armhf -o Dir::State::status="$dir/status" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Dir::Etc::SourceList="$dir/sources.list" \
        -o Dir::Etc::SourceParts=/nonexistent -o Debug::NoLocking=true -o APT::Sandbox::User=root "$@"
}

# pi_kernel: prints the folder holding what the guest needs from Debian's
# packages (vmlinuz, bcm2836-rpi-2-b.dtb, bcm2835_wdt.ko, busybox, strace,
# versions), fetching them first when it is not there.
pi_kernel() {
    debian_mirror_known || return 1
    local key dir
    key=$(printf '%s\n' "$pi_suite" "$debian_mirror" "${pi_debs[@]}" | sha256sum | cut -c1-12)
    dir=$cache_dir/raspi2b-$key
    if [ ! -e "$dir/.complete" ]; then
        local work=$dir.partial-$$
        rm -rf "$work" && mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs" || return 1
        : >"$work/apt/status"
        echo "deb [arch=armhf signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $pi_suite main" \
            >"$work/apt/sources.list"
        echo "emulated Pi: fetching ${pi_debs[*]} (armhf) from $debian_mirror; cached in $dir" >&2
        if ! pi_apt "$work/apt" update >"$work/fetch.log" 2>&1; then
            tail -5 "$work/fetch.log" >&2
            return 1
        fi
        # The metapackage names the kernel of the day.
        local kernel
        kernel=$(pi_apt "$work/apt" apt-cache depends linux-image-armmp 2>>"$work/fetch.log" |
            sed -n 's/^ *Depends: \(linux-image-[0-9].*-armmp\)$/\1/p' | head -1)
        if [ -z "$kernel" ]; then
            echo "emulated Pi: no armmp kernel package in $debian_mirror $pi_suite" >&2
            return 1
        fi
        local debs=("$kernel" "${pi_debs[@]:1}")
        if ! (cd "$work/debs" && pi_apt "$work/apt" download "${debs[@]}") >>"$work/fetch.log" 2>&1; then
            tail -5 "$work/fetch.log" >&2
            return 1
        fi
        local x=$work/x deb
        mkdir -p "$x"
        for deb in "$work"/debs/*.deb; do
            dpkg-deb -x "$deb" "$x" || return 1
            dpkg-deb --showformat='${Package} ${Version}\n' -W "$deb" >>"$work/versions"
        done
        local release=${kernel#linux-image-}
        cp "$x/boot/vmlinuz-$release" "$work/vmlinuz" &&
            cp "$x/usr/lib/linux-image-$release/bcm2836-rpi-2-b.dtb" "$work/" &&
            cp "$x/lib/modules/$release/kernel/drivers/watchdog/bcm2835_wdt.ko" "$work/" &&
            cp "$x/bin/busybox" "$work/busybox" &&
            cp "$x/usr/bin/strace" "$work/strace" || {
            echo "emulated Pi: the packages lack a file the guest needs" >&2
            return 1
        }
        rm -rf "$x" "$work/debs" "$work/apt"
        touch "$work/.complete"
        # A run alongside may have finished first.
        if [ -e "$dir/.complete" ]; then
            rm -rf "$work"
        else
            rm -rf "$dir" && mv "$work" "$dir"
        fi
    fi
    echo "$dir"
}

# pi_build ROOT BACKEND: builds the modules with the GPIO backend BACKEND
# (chardev for the check, sim for the measurement) in ROOT, incrementally,
# in a folder of its own per source tree and backend, and prints the module
# file's path inside ROOT; the build's messages go to stderr.
pi_build() {
    local rootfs=$1 backend=$2 build
    build=/work/emulated-pi-$(printf '%s' "$root" | sha256sum | cut -c1-12)
    # The chardev build keeps the folder it has always had.
    [ "$backend" = chardev ] || build=$build-$backend
    armhf_run "$rootfs" "cd /src && bash -c 'source scripts/lib.sh && \
        build_modules $build /usr/bin/python3 -Dwerror=true -Dgpio=$backend'" >&2 || return 1
    local so=("$rootfs$build"/ext/qvsspi/qvsspi*.so)
    [ -e "${so[0]}" ] || return 1
    echo "${so[0]#"$rootfs"}"
}

# The standard library less what the check has no use for.
pi_python_skip=('config-*' test lib2to3 pydoc_data idlelib tkinter turtledemo ensurepip distutils site-packages
    dist-packages)

# pi_base_initramfs ROOT KERNEL_DIR: prints the path of a cached cpio
# archive (newc, uncompressed) with the guest's fixed files: busybox, strace,
# the watchdog module, Python with its standard library, and the shared
# libraries these and the module need, all at their places in ROOT.
pi_base_initramfs() {
    local rootfs=$1 kernel=$2 key file
    key=$(printf '%s\n' "$rootfs" "$(stat -c %Y "$rootfs/.complete")" "$(declare -f pi_base_initramfs pi_stage_base)" \
        "${pi_python_skip[@]}" | sha256sum | cut -c1-12)
    file=$kernel/base-$key.cpio
    if [ ! -e "$file" ]; then
        local stage=$file.stage-$$ partial=$file.partial-$$
        rm -rf "$stage" "$partial"
        if ! pi_stage_base "$rootfs" "$kernel" "$stage" ||
            ! (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$partial"; then
            rm -rf "$stage" "$partial"
            return 1
        fi
        rm -rf "$stage"
        mv "$partial" "$file"
        # Bases that no run has used for a week were made by older versions
        # of these functions.
        find "$kernel" -maxdepth 1 -name 'base-*.cpio' -mtime +7 -delete
    fi
    touch "$file"
    echo "$file"
}

pi_stage_base() {
    local rootfs=$1 kernel=$2 stage=$3 python py
    python=$(readlink "$rootfs/usr/bin/python3") && py=/usr/lib/$python || return 1
    mkdir -p "$stage"/{usr/bin,usr/lib,usr/sbin,proc,sys,dev,tmp,run,bb,etc} "$stage/usr/lib/modules" &&
        ln -s usr/bin "$stage/bin" && ln -s usr/lib "$stage/lib" && ln -s usr/sbin "$stage/sbin" &&
        cp "$kernel/busybox" "$stage/bb/busybox" && cp "$kernel/strace" "$stage/usr/bin/strace" &&
        cp "$kernel/bcm2835_wdt.ko" "$stage/usr/lib/modules/" || return 1
    # Python and its standard library.
    local skip=() name
    for name in "${pi_python_skip[@]}"; do skip+=(--exclude="./$name"); done
    cp -L "$rootfs/usr/bin/$python" "$stage/usr/bin/" && ln -s "$python" "$stage/usr/bin/python3" &&
        mkdir -p "$stage$py" && tar -C "$rootfs$py" "${skip[@]}" -cf - . | tar -C "$stage$py" -xf - || return 1
    # The shared libraries of everything that runs: the dynamic loader, and
    # what ldd in the root finds for the interpreter, its extension modules
    # and libstdc++ (for our module; strace needs only the C library).
    local libs
    libs=$(armhf_run "$rootfs" "ldd /usr/bin/$python $py/lib-dynload/*.so \
        /usr/lib/arm-linux-gnueabihf/libstdc++.so.6 /usr/lib/arm-linux-gnueabihf/libgcc_s.so.1" |
        sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p' | sort -u) || return 1
    local lib
    for lib in /lib/ld-linux-armhf.so.3 /usr/lib/arm-linux-gnueabihf/libstdc++.so.6 \
        /usr/lib/arm-linux-gnueabihf/libgcc_s.so.1 $libs; do
        mkdir -p "$stage$(dirname "$lib")" && cp -L "$rootfs$lib" "$stage$lib" || return 1
    done
}

# pi_initramfs BASE ROOT MODULE SIM_MODULE OUT: writes to OUT the guest's
# initramfs: the cached BASE followed by a small archive of this run's files
# (/init, the check and the measurement in /pi with the chardev module
# MODULE from ROOT; the simulator's module SIM_MODULE from ROOT with
# bench_spi.py in /pi/sim, so that the bench imports that one).  The kernel
# unpacks both in turn.
pi_initramfs() {
    local base=$1 rootfs=$2 module=$3 sim=$4 initrd=$5 stage=$5.top
    rm -rf "$stage" && mkdir -p "$stage/pi/sim" &&
        cp "$root/tests/pi/init" "$stage/init" && chmod 755 "$stage/init" &&
        cp "$root"/tests/pi/*.py "$stage/pi/" && cp "$rootfs$module" "$stage/pi/" &&
        cp "$root/bench/bench_spi.py" "$rootfs$sim" "$stage/pi/sim/" || return 1
    { cat "$base" && (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0); } \
        >"$initrd" || return 1
    rm -rf "$stage"
}

# pi_boot KERNEL_DIR INITRD LOG: boots the emulated board with INITRD and
# writes its console to LOG.  Fails when QEMU does, or when the machine has
# not ended within $pi_timeout seconds.
pi_boot() {
    local kernel=$1 initrd=$2 log=$3 status=0
    timeout --kill-after=10 "$pi_timeout" qemu-system-arm -M raspi2b -kernel "$kernel/vmlinuz" \
        -dtb "$kernel/bcm2836-rpi-2-b.dtb" -initrd "$initrd" \
        -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=4" \
        -nographic -no-reboot </dev/null >"$log" 2>&1 || status=$?
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
        echo "emulated Pi: no end after ${pi_timeout}s: stopped"
    fi
    return $status
}

# The suite: skipped, saying why, where this machine cannot run armhf code or
# QEMU, or cannot get the packages; failed when the module does not build or
# the guest's check does not pass (or the guest does not end in time).
suite_emulated_pi() {
    local started=$SECONDS dir=${out:-$root/build/test}/emulated-pi kernel rootfs module sim base
    armhf_ready || return 0
    ensure_packages qemu-system-arm cpio
    if ! command -v qemu-system-arm >/dev/null || ! command -v cpio >/dev/null; then
        echo "emulated Pi: no qemu-system-arm or cpio on this machine: skipped"
        return 0
    fi
    if ! kernel=$(pi_kernel); then
        echo "emulated Pi: the armhf kernel packages could not be fetched: skipped"
        return 0
    fi
    if ! rootfs=$(armhf_root "$pi_suite" "${pi_root_packages[@]}"); then
        echo "emulated Pi: the armhf root could not be made: skipped"
        return 0
    fi
    echo "emulated Pi: $(paste -sd, "$kernel/versions" | sed 's/,/, /g')"
    if ! module=$(pi_build "$rootfs" chardev); then
        echo "emulated Pi: the module did not build"
        return 1
    fi
    if ! sim=$(pi_build "$rootfs" sim); then
        echo "emulated Pi: the module did not build with the simulator backend"
        return 1
    fi
    base=$(pi_base_initramfs "$rootfs" "$kernel") || return 1
    mkdir -p "$dir" && pi_initramfs "$base" "$rootfs" "$module" "$sim" "$dir/initrd" || return 1
    local booted=$SECONDS status=0
    pi_boot "$kernel" "$dir/initrd" "$dir/console.log" || status=$?
    # The check's own lines, its verdict, then the measurement's figures
    # (printed only: timing decides nothing).
    tr -d '\r' <"$dir/console.log" | grep -E '^(ok|FAIL) |^checks: |^emulated Pi: '
    echo "emulated Pi: $((SECONDS - started)) s in all, $((SECONDS - booted)) s from boot to the end"
    if [ $status -eq 0 ] && tr -d '\r' <"$dir/console.log" | grep -qx 'qvs-emulated-pi: passed'; then
        return 0
    fi
    echo "emulated Pi: the check did not pass (QEMU status $status; the console is in $dir/console.log)"
    if ! tr -d '\r' <"$dir/console.log" | grep -q '^checks: '; then
        tr -d '\r' <"$dir/console.log" | tail -30
    fi
    return 1
}
