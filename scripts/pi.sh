# An emulated Raspberry Pi 2 and Pi 3 for the test command: the qvsspi module
# built for the GPIO character device runs in a real kernel against the Pi's
# own GPIO driver (pinctrl-bcm2835), on the Pi 2 (qemu-system-arm -M raspi2b)
# under a 32-bit kernel, on the Pi 3 (qemu-system-aarch64 -M raspi3b) under a
# 64-bit kernel, as 32-bit Raspberry Pi OS runs on a Pi 3, 4 or 5: there every
# GPIO call goes through the kernel's 32-bit compatibility layer, and a second
# chip, the firmware's GPIO expander, sits beside the pin controller.
# Sourced after lib.sh (and armhf.sh, which it sources itself when it is not
# loaded), not run.
#
# Everything comes from Debian's archive: for each board a kernel (armmp for
# the Pi 2, arm64 for the Pi 3) with its device tree for the board and the
# watchdog module that lets the guest end QEMU, and busybox-static and strace
# (armhf), fetched into $cache_dir/BOARD-<key> without touching this
# machine's package state; Python and its libraries from a cached armhf root
# (armhf.sh), where the module is built too.  Every program in both guests is
# the same armhf build.  Each guest boots from an initramfs made of those
# files (no disk, so no disk driver): /init (tests/pi/init) runs
# tests/pi/guest_check.py for its board and prints one result line, which
# the suite reads from the serial console.  Then it runs
# tests/pi/guest_timing.py, which prints the bus rate on the emulated pins
# and the clock's half periods under the guest's kernel (bench/bench_spi.py
# with the modules built a second time, with the pin simulator); the suite
# shows these figures, and they decide nothing.
#
# What is slow is cached by its inputs: the kernels and tools by the package
# lists, the root by its packages, the initramfs's base (Python, libraries,
# tools) by the root, the tools and the functions that make it.  The module
# builds are incremental, and the small part of each initramfs with the
# kernel's watchdog module, the modules, the check and the measurement is
# made anew on every run.  The two guests run at the same time.

if ! declare -F armhf_root >/dev/null; then
    source "$(dirname "${BASH_SOURCE[0]}")/armhf.sh"
fi

pi_suite=bookworm
pi_boards=(raspi2b raspi3b)
# The packages taken apart for the guests, by board: the kernel (through its
# metapackage) and, for the Pi 2, which also holds the tools both guests use,
# a shell with the usual tools and a system-call tracer (armhf).
pi_debs_raspi2b=(linux-image-armmp busybox-static strace)
pi_debs_raspi3b=(linux-image-arm64)
# The root the guest's Python and the module's build come from.
pi_root_packages=(python3 python3-dev g++ meson ninja-build pkg-config python3-pytest python3-hypothesis
    libgtest-dev linux-libc-dev)
# The whole boot, check included, may take this long; then QEMU is stopped
# and the suite fails.
pi_timeout=${QVS_PI_TIMEOUT:-300}

# pi_board BOARD: sets, for BOARD, arch (the Debian architecture of its
# kernel), debs (the packages of pi_kernel), flavour (the kernel's),
# dtb (its device tree in the kernel package's folder of them) and name.
pi_board() {
    case $1 in
    raspi2b)
        arch=armhf flavour=armmp dtb=bcm2836-rpi-2-b.dtb name="Pi 2"
        debs=("${pi_debs_raspi2b[@]}")
        ;;
    raspi3b)
        arch=arm64 flavour=arm64 dtb=broadcom/bcm2837-rpi-3-b.dtb name="Pi 3"
        debs=("${pi_debs_raspi3b[@]}")
        ;;
    *) return 1 ;;
    esac
}

# pi_apt ARCH DIR ARGS...: apt-get for the Debian architecture ARCH with its
# state (lists, cache, the installed-package list) kept in DIR, so that this
# machine's own apt and dpkg state stay as they are.
pi_apt() {
    local arch=$1 dir=$2
    shift 2
    local tool=apt-get
    if [ "$1" = apt-cache ]; then
        tool=apt-cache
        shift
    fi
    "$tool" -q -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o Dir::State::status="$dir/status" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Dir::Etc::SourceList="$dir/sources.list" \
        -o Dir::Etc::SourceParts=/nonexistent -o Debug::NoLocking=true -o APT::Sandbox::User=root "$@"
}

# pi_kernel BOARD: prints the folder holding what BOARD's guest needs from
# Debian's packages (vmlinuz, the device tree as board.dtb, bcm2835_wdt.ko,
# versions; for the Pi 2 also busybox and strace), fetching them first when
# it is not there.
pi_kernel() {
    local board=$1 arch debs flavour dtb name
    pi_board "$board" || return 1
    debian_mirror_known || return 1
    local key dir
    key=$(printf '%s\n' "$pi_suite" "$debian_mirror" "$arch" "${debs[@]}" | sha256sum | cut -c1-12)
    dir=$cache_dir/$board-$key
    if [ ! -e "$dir/.complete" ]; then
        local work=$dir.partial-$$
        rm -rf "$work" && mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs" || return 1
        : >"$work/apt/status"
        echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $pi_suite main" \
            >"$work/apt/sources.list"
        echo "emulated $name: fetching ${debs[*]} ($arch) from $debian_mirror; cached in $dir" >&2
        if ! pi_apt "$arch" "$work/apt" update >"$work/fetch.log" 2>&1; then
            tail -5 "$work/fetch.log" >&2
            return 1
        fi
        # The metapackage names the kernel of the day.
        local kernel
        kernel=$(pi_apt "$arch" "$work/apt" apt-cache depends "${debs[0]}" 2>>"$work/fetch.log" |
            sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\$/\1/p" | head -1)
        if [ -z "$kernel" ]; then
            echo "emulated $name: no $flavour kernel package in $debian_mirror $pi_suite" >&2
            return 1
        fi
        debs=("$kernel" "${debs[@]:1}")
        if ! (cd "$work/debs" && pi_apt "$arch" "$work/apt" download "${debs[@]}") >>"$work/fetch.log" 2>&1; then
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
            cp "$x/usr/lib/linux-image-$release/$dtb" "$work/board.dtb" &&
            cp "$x/lib/modules/$release/kernel/drivers/watchdog/bcm2835_wdt.ko" "$work/" &&
            if [ "$board" = raspi2b ]; then
                cp "$x/bin/busybox" "$work/busybox" && cp "$x/usr/bin/strace" "$work/strace"
            fi || {
            echo "emulated $name: the packages lack a file the guest needs" >&2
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

# pi_base_initramfs ROOT TOOLS_DIR: prints the path of a cached cpio archive
# (newc, uncompressed) with the files both guests share: busybox and strace
# from TOOLS_DIR (the Pi 2's folder of pi_kernel), Python with its standard
# library, and the shared libraries these and the module need, all at their
# places in ROOT.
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
    mkdir -p "$stage"/{usr/bin,usr/lib,usr/sbin,proc,sys,dev,tmp,run,bb,etc} &&
        ln -s usr/bin "$stage/bin" && ln -s usr/lib "$stage/lib" && ln -s usr/sbin "$stage/sbin" &&
        cp "$kernel/busybox" "$stage/bb/busybox" && cp "$kernel/strace" "$stage/usr/bin/strace" || return 1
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

# pi_initramfs BASE KERNEL_DIR ROOT MODULE SIM_MODULE OUT: writes to OUT a
# guest's initramfs: the cached BASE followed by a small archive of this
# run's files (/init; in /pi the watchdog module of the kernel in KERNEL_DIR,
# the check and the measurement with the chardev module MODULE from ROOT;
# the simulator's module SIM_MODULE from ROOT with bench_spi.py in /pi/sim,
# so that the bench imports that one).  The kernel unpacks both in turn.
pi_initramfs() {
    local base=$1 kernel=$2 rootfs=$3 module=$4 sim=$5 initrd=$6 stage=$6.top
    rm -rf "$stage" && mkdir -p "$stage/pi/sim" &&
        cp "$root/tests/pi/init" "$stage/init" && chmod 755 "$stage/init" &&
        cp "$kernel/bcm2835_wdt.ko" "$root"/tests/pi/*.py "$stage/pi/" && cp "$rootfs$module" "$stage/pi/" &&
        cp "$root/bench/bench_spi.py" "$rootfs$sim" "$stage/pi/sim/" || return 1
    { cat "$base" && (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0); } \
        >"$initrd" || return 1
    rm -rf "$stage"
}

# pi_boot BOARD KERNEL_DIR INITRD LOG: boots the emulated BOARD with INITRD
# and writes its console to LOG.  Fails when QEMU does, or when the machine
# has not ended within $pi_timeout seconds.
pi_boot() {
    local board=$1 kernel=$2 initrd=$3 log=$4 status=0 machine
    local append="rdinit=/init panic=-1 loglevel=4 qvs_board=$board"
    case $board in
    raspi2b)
        machine=(qemu-system-arm -M raspi2b -append "console=ttyAMA0 $append" -nographic)
        ;;
    raspi3b)
        # The Pi 3's device tree gives the PL011 to the Bluetooth chip and
        # the console to the mini UART, QEMU's second serial port.  One TCG
        # thread spares the boot most of the kernel's ftrace set-up time.
        machine=(qemu-system-aarch64 -M raspi3b -accel tcg,thread=single -append "console=ttyS1,115200 $append"
            -display none -monitor none -serial null -serial stdio)
        ;;
    esac
    timeout --kill-after=10 "$pi_timeout" "${machine[@]}" -kernel "$kernel/vmlinuz" -dtb "$kernel/board.dtb" \
        -initrd "$initrd" -no-reboot </dev/null >"$log" 2>&1 || status=$?
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
        echo "no end after ${pi_timeout}s: stopped" >>"$log"
    fi
    return $status
}

# pi_console LOG: the console in LOG as lines of text: without carriage
# returns, and without the bytes of noise the Pi 3's mini UART may send
# before the first line.
pi_console() {
    tr -d '\r' <"$1" | LC_ALL=C sed 's/^[^ -~]*//'
}

# pi_report BOARD KERNEL_DIR LOG STATUS: prints what the check in BOARD's
# guest said, and fails unless QEMU ended well (STATUS 0) and the check
# passed.
pi_report() {
    local board=$1 kernel=$2 log=$3 status=$4 arch debs flavour dtb name
    pi_board "$board"
    echo "emulated $name ($board): $(paste -sd, "$kernel/versions" | sed 's/,/, /g')"
    # The check's own lines, its verdict, then the measurement's figures
    # (printed only: timing decides nothing).
    pi_console "$log" | grep -aE '^(ok|FAIL) |^checks: |^emulated Pi: |^no end after ' | sed 's/^/  /'
    if [ "$status" -eq 0 ] && pi_console "$log" | grep -aq 'qvs-emulated-pi: passed$'; then
        return 0
    fi
    echo "emulated $name: the check did not pass (QEMU status $status; the console is in $log)"
    if ! pi_console "$log" | grep -aq '^checks: '; then
        pi_console "$log" | tail -30
    fi
    return 1
}

# The suite: skipped (lib.sh's skip), saying why, where this machine cannot
# run armhf code or QEMU, or cannot get the packages; failed when the module
# does not build or a guest's check does not pass (or a guest does not end in
# time).
emulated_pi() {
    local started=$SECONDS dir=${out:-$root/build/test}/emulated-pi rootfs module sim base board
    local -A kernel
    armhf_ready || return
    ensure_packages qemu-system-arm cpio
    if ! command -v qemu-system-arm >/dev/null || ! command -v qemu-system-aarch64 >/dev/null ||
        ! command -v cpio >/dev/null; then
        skip "emulated Pi: no qemu-system-arm, qemu-system-aarch64 or cpio on this machine"
        return
    fi
    for board in "${pi_boards[@]}"; do
        if ! kernel[$board]=$(pi_kernel "$board"); then
            skip "emulated Pi: the kernel packages for $board could not be fetched"
            return
        fi
    done
    if ! rootfs=$(armhf_root "$pi_suite" "${pi_root_packages[@]}"); then
        skip "emulated Pi: the armhf root could not be made"
        return
    fi
    if ! module=$(pi_build "$rootfs" chardev); then
        echo "emulated Pi: the module did not build"
        return 1
    fi
    if ! sim=$(pi_build "$rootfs" sim); then
        echo "emulated Pi: the module did not build with the simulator backend"
        return 1
    fi
    base=$(pi_base_initramfs "$rootfs" "${kernel[raspi2b]}") || return 1
    for board in "${pi_boards[@]}"; do
        mkdir -p "$dir/$board" &&
            pi_initramfs "$base" "${kernel[$board]}" "$rootfs" "$module" "$sim" "$dir/$board/initrd" || return 1
    done
    # Both guests at once, each in its own QEMU.
    local booted=$SECONDS pids=() statuses=() i failed=0
    for board in "${pi_boards[@]}"; do
        pi_boot "$board" "${kernel[$board]}" "$dir/$board/initrd" "$dir/$board/console.log" &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        statuses[i]=0
        wait "${pids[i]}" || statuses[i]=$?
    done
    local ended=$SECONDS
    for i in "${!pi_boards[@]}"; do
        board=${pi_boards[i]}
        pi_report "$board" "${kernel[$board]}" "$dir/$board/console.log" "${statuses[i]}" || failed=1
    done
    echo "emulated Pi: $((ended - started)) s in all, $((ended - booted)) s from the boots to the end of both"
    return $failed
}
