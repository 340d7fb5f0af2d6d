#!/usr/bin/env bash
# Builds the export fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# it for the given number of seconds (default 60) from a small seed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$root/build/fuzz
mkdir -p "$out/corpus"
py=/usr/bin/python3
inc=$($py -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
lib=$($py -c 'import sysconfig; print("python" + sysconfig.get_config_var("LDVERSION"))')
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$inc" -I"$root/ext" "$here/fuzz_export.cpp" \
    "$root"/ext/{decode,decode_file,recording_meta,channel,export,export_csv,export_txt,sample}.cpp \
    -l"$lib" -o "$out/fuzz_export"
# Seeds: a good data file and a good meta file (first byte picks the mode).
if [ -z "$(ls -A "$out/corpus")" ]; then
    # (the writer needs the recording module: run scripts/test or scripts/demo first)
    PYTHONPATH=$root/tools:$root/build/test/debian:$root/build/demo $py - "$out/corpus" <<'PY'
import os, sys
from recording_writer import Parameter, block, data_file_bytes, meta_bytes
d = sys.argv[1]
blocks = [block(1.0 + i, 1000, [(i % 3, i * 1000 - 5), (1, None), (2, 7)]) for i in range(4)]
open(os.path.join(d, "data"), "wb").write(b"\x0a" + data_file_bytes(blocks))
meta = meta_bytes(parameters=[Parameter("CHANNEL", "L", "h", [0, 1]), Parameter("P", "S", "p", ["x"])],
                  channels=[0, 1], files=["d.bin"])
open(os.path.join(d, "meta"), "wb").write(b"\x0b" + meta)
PY
fi
ASAN_OPTIONS=detect_leaks=0 "$out/fuzz_export" -max_total_time="${1:-60}" -max_len=4096 -timeout=10 "$out/corpus"
