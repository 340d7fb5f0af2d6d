# Shared by the project's commands: package checks and the build of the
# extension modules for one interpreter.  Sourced, not run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
debian_python=/usr/bin/python3

# Debian packages every command needs; more may be passed to ensure_packages.
# numpy and matplotlib are for the qvs package's arrays and plots.
base_packages=(g++ meson ninja-build pkg-config python3-dev python3-mesonpy linux-libc-dev python3-numpy
    python3-matplotlib)

# Installs the Debian packages that are missing.  As root it runs apt-get;
# otherwise it prints the exact command to run and stops.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "== installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "Missing Debian packages. Run, then try again:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
}

# build_modules DIR PYTHON [meson options...]: configures (once) and builds the
# modules in DIR for the interpreter PYTHON.  Warnings do not fail the build
# unless the options say -Dwerror=true (the test builds do).
build_modules() {
    local dir=$1 python=$2
    shift 2
    # A build dir set up with other options (or another interpreter) is set up anew.
    local wanted="$python $*"
    if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir.options" 2>/dev/null)" != "$wanted" ]; then
        rm -rf "$dir"
    fi
    if [ ! -f "$dir/build.ninja" ]; then
        mkdir -p "$dir"
        echo "$wanted" > "$dir.options"
        printf "[binaries]\npython = '%s'\n" "$python" > "$dir.native"
        meson setup "$dir" "$root" --native-file "$dir.native" "$@" >"$dir.setup.log" 2>&1 || {
            cat "$dir.setup.log"
            return 1
        }
    fi
    ninja -C "$dir" >"$dir.build.log" 2>&1 || {
        cat "$dir.build.log"
        return 1
    }
}

# module_path DIR: the import root of the build in DIR, for PYTHONPATH: the
# folder that holds the package qvs and links to the three modules.  A build
# of a revision from before that folder (a benchmark's baseline) has the
# modules in their own folders.
module_path() {
    if [ -d "$1/python" ]; then
        echo "$1/python"
    else
        echo "$1/ext/recording:$1/ext/export:$1/ext/qvsspi"
    fi
}

# link_compile_commands DIR: makes the compile database of the build in DIR
# the one at the top of the tree, for editors and clang tools, unless a file
# of the developer's own stands there, or the build is not in the tree.
link_compile_commands() {
    local top=$root/compile_commands.json
    [ "${1#"$root"/}" != "$1" ] || return 0
    if [ -L "$top" ] || [ ! -e "$top" ]; then
        ln -sfn "${1#"$root"/}/compile_commands.json" "$top"
    fi
}

# skip WHY: a suite that cannot run on this machine says why and "skipped",
# and ends with the status 77, which the test command counts as skipped (a
# function that skips returns it: `skip "no X here"; return`, and its caller
# passes it on: `armhf_ready || return`).
skip() {
    echo "$*: skipped"
    return 77
}

# The CPython 3.7 of pyenv, where the machine has one.
find_python37() {
    local p
    for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.7*/bin/python3.7; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}
