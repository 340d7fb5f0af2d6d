# The field's BIDS validator for the test command's suite bids, from the npm
# registry that npm's own configuration names.  Sourced after lib.sh and
# armhf.sh (for $cache_dir), not run.
#
# The validator is installed once into a folder outside the clone, under
# $cache_dir, named after its version and the Node.js that runs it; a repeat
# run finds it there, and the suite then runs offline.

bids_validator_version=1.15.0

# install_bids_validator WORK: the validator installed into WORK with npm;
# status 3 where npm cannot install it.
install_bids_validator() {
    echo "bids: installing bids-validator $bids_validator_version with npm (cached in ${1%.partial})" >&2
    if ! npm install --prefix "$1" --no-audit --no-fund --no-update-notifier \
        "bids-validator@$bids_validator_version" >"$1.log" 2>&1; then
        tail -20 "$1.log" >&2
        return 3
    fi
}

# bids_validator: prints the path of the cached validator's program,
# installing it first when there is none (runs that want it at the same time
# install it once).  Skips where npm is missing and cannot be installed, or
# the package cannot be had.
bids_validator() {
    if ! command -v npm >/dev/null; then
        (ensure_packages npm) >&2 && command -v npm >/dev/null || {
            skip "no npm here (Debian's package npm), so no BIDS validator" >&2
            return
        }
    fi
    local key dir
    key=$(printf '%s\n' "$bids_validator_version" "$(node --version 2>&1)" | sha256sum | cut -c1-12)
    dir=$cache_dir/bids-validator-$key
    cached_folder "$dir" install_bids_validator
    case $? in
    0) ;;
    3)
        skip "bids-validator $bids_validator_version cannot be installed from the npm registry" >&2
        return
        ;;
    *) return 1 ;;
    esac
    echo "$dir/node_modules/.bin/bids-validator"
}

# The suite: tests/test_bids.py with the validator (its version shown), over
# the build of $variant.
bids_suite() {
    local validator
    validator=$(bids_validator) || return
    echo "bids-validator $("$validator" --version 2>&1)"
    QVS_BIDS_VALIDATOR=$validator meson_test --suite bids
}
