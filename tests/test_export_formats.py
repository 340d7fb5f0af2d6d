"""CSV and TXT output, byte for byte: headers, parameter printing, rows,
columns and their continuation, resampling, block acceptance."""
import math
import random
from fractions import Fraction

import pytest

import export
from export_fixtures import (Parameter, assert_same_text, block, csv_rows, make, read, retimed, samples_of, txt_lines,
                             write_recording)

TXT_HEAD = "# device_name amp\n# mac_address 06:05:04:03:02:01\n\n# parameter\n"
TXT_TAIL = "\n# time_stamp[ms] channel value\n"


def blocks_of(seed, count=12, channels=(0, 1, 2), rate=250, start=0.0, absent=False):
    rnd = random.Random(seed)
    plan = []
    for b in range(count):
        samples = []
        for i in range(rnd.randint(1, 40)):
            value = rnd.randint(-2 ** 23, 2 ** 23 - 1)
            if absent and rnd.random() < 0.2:
                value = None
            samples.append((rnd.choice(channels), value))
        plan.append((start + b * 37.25, rate, samples))
    return plan


def test_txt_without_parameters_and_raw_line(tmp_path):
    meta = make(tmp_path, [(12.5, 250, [(3, -5)])])
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out))
    assert read(out) == TXT_HEAD + TXT_TAIL + "12.5000 3 -5\n"
    export.export_txt(meta, bytes(out), shift_channel=True)
    assert read(out).endswith(TXT_TAIL + "12.5000 4 -5\n")


PARAMETERS = [
    Parameter("CHANNEL", "L", "B", [0, 1, 2]),
    Parameter("FLAGS", "S", "?", [0, 5]),
    Parameter("SB", "0", "b", [-1]),
    Parameter("SH", "L", "h", [-2, 300]),
    Parameter("UH", "0", "H", [65535]),
    Parameter("SI", "0", "i", [-2 ** 31]),
    Parameter("UI", "0", "I", [2 ** 32 - 1]),
    Parameter("F", "L", "f", [0.1, -2.5]),
    Parameter("TEXT", "L", "p", ["ab", ""]),
    Parameter("EMPTY", "L", "", []),
    Parameter("NONE", "0", "", []),
    Parameter("ZERO", "L", "I", []),
    Parameter("D0", "L", "d", []),
]


@pytest.mark.parametrize("shift", [False, True])
def test_parameter_printing_in_both_headers(tmp_path, shift):
    meta = make(tmp_path, [], parameters=PARAMETERS)
    values = [
        ("CHANNEL", ["1", "2", "3"] if shift else ["0", "1", "2"]),
        ("FLAGS", ["False", "True"]), ("SB", ["-1"]), ("SH", ["-2", "300"]), ("UH", ["65535"]),
        ("SI", ["-2147483648"]), ("UI", ["4294967295"]), ("F", ["0.100000", "-2.500000"]),
        ("TEXT", ["ab", ""]), ("EMPTY", []), ("NONE", []), ("ZERO", []), ("D0", []),
    ]
    txt, csv = tmp_path / "o.txt", tmp_path / "o.csv"
    export.export_txt(meta, bytes(txt), shift_channel=shift)
    export.export_csv(meta, bytes(csv), include_header=True, shift_channel=shift)
    assert read(txt) == TXT_HEAD + "".join("# %s %s\n" % (n, ", ".join(v)) for n, v in values) + TXT_TAIL
    assert read(csv) == ("#device,amp,06:05:04:03:02:01\n#parameter\n"
                         + "".join("#%s,%s\n" % (n, ",".join(v)) for n, v in values) + "\n")


def test_channel_shift_applies_only_to_the_channel_parameter(tmp_path):
    meta = make(tmp_path, [], parameters=[Parameter("CHANNELS", "L", "B", [0]), Parameter("CHANNEL", "0", "i", [-1])])
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out), shift_channel=True)
    assert "# CHANNELS 0\n# CHANNEL 0\n" in read(out)


@pytest.mark.parametrize("parameter, message", [
    (Parameter("", "0", "I", [1]), "empty parameter name"),
    (Parameter("X", "0", "d", [1.0]), "parameter type 0x64 not printable"),
])
def test_unprintable_parameters_fail_both_headers(tmp_path, parameter, message):
    meta = make(tmp_path, [], parameters=[parameter])
    with pytest.raises(RuntimeError, match="^%s$" % message):
        export.export_txt(meta, bytes(tmp_path / "o.txt"))
    with pytest.raises(RuntimeError, match="^%s$" % message):
        export.export_csv(meta, bytes(tmp_path / "o.csv"), include_header=True)
    export.export_csv(meta, bytes(tmp_path / "o.csv"))  # no header, nothing read


@pytest.mark.parametrize("rate, method", [(0, 0), (10, 2), (10, 1), (100, 2), (7, 1)])
@pytest.mark.parametrize("shift", [False, True])
def test_txt_matches_reference(tmp_path, rate, method, shift):
    plan = blocks_of(1, absent=True, start=1000.0) + blocks_of(2, start=500.0)  # second half rejected
    meta = make(tmp_path, plan, files=[5, 7, 12])
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out), resample_rate=rate, resample_method=method, shift_channel=shift)
    lines = txt_lines(samples_of(plan), rate, method, shift)
    assert_same_text(read(out), TXT_HEAD + TXT_TAIL + "".join(line + "\n" for line in lines))


def test_txt_times_of_long_blocks(tmp_path):
    # Blocks longer than a run of worked-out times, at rates that give times
    # with every kind of fraction, and a block of rate 0 between them.
    plan = [(1000.25 + b * 700.0, rate, [(b % 3, i - 300) for i in range(count)])
            for b, (rate, count) in enumerate([(3, 700), (7919, 257), (0, 300), (1000, 513), (44100, 256)])]
    meta = make(tmp_path, plan)
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out))
    lines = txt_lines(samples_of(plan))
    assert_same_text(read(out), TXT_HEAD + TXT_TAIL + "".join(line + "\n" for line in lines))


def test_txt_last_open_interval(tmp_path):
    meta = make(tmp_path, [(100.0, 1000, [(0, 2), (0, 3)])])
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out), resample_rate=10, resample_method=2)
    assert read(out).endswith(TXT_TAIL + "100.00 0 2.500000\n")


def test_intervals_close_with_nonzero_block_times(tmp_path):
    # Two seconds at 250 samples/s in blocks of 50, starting at 10 s.
    plan = [(10000.0 + b * 200.0, 250, [(0, b * 50 + i) for i in range(50)]) for b in range(10)]
    meta = make(tmp_path, plan)
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out), resample_rate=10, resample_method=1)
    data = read(out).split(TXT_TAIL)[1].splitlines()
    assert len(data) == 20
    assert data[0] == "10000.0000 0 0.000000" and data[1] == "10100.0000 0 26.000000"
    assert data[-1] == "11900.00 0 476.000000"


def right_closed_lines(samples, rate, method):
    """TXT lines of resampled samples by a plain model in exact arithmetic:
    interval k is (k * step, k * step + step], a channel's first one
    [t0 / step truncated] holds its own start as well, and each interval
    holding samples gives one line at its start."""
    step = Fraction(1000, rate)
    intervals = {}  # channel -> [(k, values)] in order
    for t, channel, value in samples:
        t = Fraction(t)
        runs = intervals.setdefault(channel, [])
        k = math.floor(t / step) if not runs else math.ceil(t / step) - 1
        if runs and runs[-1][0] >= k:
            k = runs[-1][0]  # within the open interval (the first holds its start)
        if not runs or runs[-1][0] != k:
            runs.append((k, []))
        runs[-1][1].append(value)
    closed, still_open = [], []
    for channel in sorted(intervals):
        for i, (k, values) in enumerate(intervals[channel]):
            v = sum(values) / len(values) if method == 2 else values[0]
            if i + 1 < len(intervals[channel]):
                closed.append((next(t for t, c, _ in samples if c == channel and Fraction(t) > (k + 1) * step),
                               "%.4f %u %f" % (k * step, channel, v)))
            else:
                still_open.append("%.2f %u %f" % (k * step, channel, v))
    # Closed lines come as the samples that close them arrive.
    return [line for _, line in sorted(closed, key=lambda x: x[0])] + still_open


@pytest.mark.parametrize("sample_rate, rate, gap", [
    (500, 100, 0), (500, 500, 0), (500, 1000, 0), (500, 250, 0), (500, 500, 3), (1000, 1000, 7), (250, 1000, 1),
    (400, 100, 2),
], ids=lambda v: str(v))
@pytest.mark.parametrize("method", [1, 2])
def test_samples_on_interval_boundaries_fall_into_the_interval_they_end(tmp_path, sample_rate, rate, gap, method):
    # Two channels interleaved at `sample_rate` each, in blocks of 20 samples
    # per channel; `gap` empty blocks' worth of time between every other
    # block, so that blocks start on interval boundaries after a gap.
    plan, t = [], 0.0
    for b in range(12):
        plan.append((t, 2 * sample_rate, [(i % 2, 10 * b + i // 2 - (i % 2) * 300) for i in range(40)]))
        t += 20 * 1000.0 / sample_rate * (1 + (gap if b % 2 else 0))
    meta = make(tmp_path, plan)
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out), resample_rate=rate, resample_method=method)
    expected = right_closed_lines(samples_of(plan), rate, method)
    assert read(out).split(TXT_TAIL)[1].splitlines() == expected
    if rate == sample_rate and not gap:
        # One line per sample, but for the first interval of channel 0, which
        # holds its own start (t = 0) and the sample after it.
        assert len(expected) == len(samples_of(plan)) - 1


def test_absent_and_rejected_blocks_write_nothing(tmp_path):
    plan = [(50.0, 1000, [(0, None)] * 8), (50.0, 1000, [(0, 1)]), (10.0, 1000, [(0, 2)]), (60.0, 1000, [(1, 3)])]
    meta = make(tmp_path, plan, files=[1, 2, 1])
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out))
    assert read(out).endswith(TXT_TAIL + "60.0000 1 3\n")
    export.export_txt(meta, bytes(out), resample_rate=10, resample_method=2)
    assert read(out).endswith(TXT_TAIL + "0.00 1 3.000000\n")


def test_blocks_at_time_zero_are_all_accepted(tmp_path):
    plan = [(0.0, 0, [(0, 1)]), (0.0, 0, [(0, 2)]), (-5.0, 0, [(0, 3)])]
    meta = make(tmp_path, plan)
    out = tmp_path / "o.txt"
    export.export_txt(meta, bytes(out))
    assert read(out).endswith(TXT_TAIL + "0.0000 0 1\n0.0000 0 2\n-5.0000 0 3\n")


# --- CSV ---------------------------------------------------------------

def test_csv_without_channels_is_one_empty_line(tmp_path):
    meta = make(tmp_path, blocks_of(3))
    out = tmp_path / "o.csv"
    export.export_csv(meta, bytes(out))
    assert read(out) == "\n"
    export.export_csv(meta, bytes(out), channel=[], include_header=True)
    assert read(out) == "#device,amp,06:05:04:03:02:01\n#parameter\n\n"


@pytest.mark.parametrize("device, serial, identify", [
    ("amp", bytes(6), False),
    ("EX8", bytes(6), True),
    ("amp", bytes([0, 2, 1, 3, 0, 0]), True),
    ("amp", bytes([0, 2, 1, 6, 0, 0]), False),
])
def test_csv_column_headers_and_device_identification(tmp_path, device, serial, identify):
    meta = make(tmp_path, [(12.5, 1000, [(0, -5), (1, 7), (2, 1500)])], device_name=device, serial=serial)
    out = tmp_path / "o.csv"
    export.export_csv(meta, bytes(out), channel=[0, 1, 2, 4])
    text = read(out).splitlines()
    if identify:
        # Each value column names its channel's quantity (channel 4: voltage).
        assert text[0] == "#channel,0,channel,1,channel,2,channel,4"
        assert text[1] == "#time[ms],current[nA],time[ms],voltage[uV],time[ms],resister[kohm],time[ms],voltage[uV]"
        assert text[2] == "12.5000,-5.000000,13.5000,7.000,14.5000,1.500,,"
    else:
        assert text[0] == "#channel,0,#channel,1,#channel,2,#channel,4"
        assert text[1] == ",".join(["#time[ms],voltage[uV]"] * 4)
        assert text[2] == "12.5000,-5.000000,13.5000,7.000000,14.5000,1500.000000,,"
    assert text[3:] == [",,,,,,,"]


def test_csv_units_follow_the_channels_in_any_order_and_group(tmp_path):
    # Channels 2 and 1 of a device whose channels come in triples, with a
    # second group of columns: every value column is named by its channel,
    # as its values are scaled.
    plan = [(1.0 + b * 1000.0, 2000, [(2, 1500), (1, 7)] * 1000) for b in range(101)]
    meta = make(tmp_path, plan, device_name="EX")
    out = tmp_path / "o.csv"
    export.export_csv(meta, bytes(out), channel=[2, 1])
    header = read(out).split("\n", 2)[1]
    assert header == ",".join(["#time[ms],resister[kohm]", "time[ms],voltage[uV]"] +
                              ["time[ms],resister[kohm]", "time[ms],voltage[uV]"])


@pytest.mark.parametrize("rate, method", [(0, 0), (10, 2), (3, 1)])
def test_csv_matches_reference(tmp_path, rate, method):
    plan = blocks_of(4, channels=(0, 1, 2, 5), absent=True, start=20.0)
    meta = make(tmp_path, plan, files=[4, 8], device_name="EX")
    out = tmp_path / "o.csv"
    channels = [2, -1, 2, 0, 5, 9]
    export.export_csv(meta, bytes(out), channel=channels, resample_rate=rate, resample_method=method,
                      shift_channel=True)
    assert_same_text(read(out), csv_rows(samples_of(plan), channels, rate, method, shift=True, identify=True))


@pytest.mark.parametrize("duration", [60, 1, 0])
def test_csv_columns_continue_after_the_row_limit(tmp_path, duration):
    # Channel 1 gets 250 001 lines, channel 0 only 2: channel 1 fills three
    # columns of its own; channel 0 keeps one.
    plan = [(1.0 + b * 1000.0, 1000, [(1, b)] * 1000) for b in range(250)] + [(300000.0, 1000, [(1, 7), (0, 1)])]
    meta = make(tmp_path, plan)
    out = tmp_path / "o.csv"
    export.export_csv(meta, bytes(out), channel=[0, 1], duration=duration)
    text = read(out)
    assert_same_text(text, csv_rows(samples_of(plan), [0, 1], duration=duration))
    first = text.split("\n", 1)[0]
    assert first == ("#channel,0,#channel,1,#channel,0,#channel,1,#channel,0,#channel,1" if duration
                     else "#channel,0,#channel,1")


def test_huge_and_odd_times_are_printed_whole(tmp_path):
    # A corrupt time stamp makes a time cell hundreds of characters long;
    # column lines are read back whole.
    plan = [(-1.5e-5, 0, [(0, 1)]), (3.5e300, 0, [(0, 2), (1, 3)]), (1e307, 0, [(1, 4)]), (float("inf"), 0, [(0, 5)])]
    meta = make(tmp_path, plan)
    out = tmp_path / "o.csv"
    export.export_csv(meta, bytes(out), channel=[0, 1], duration=0)
    assert_same_text(read(out), csv_rows(samples_of(plan), [0, 1], duration=0))
    assert max(len(line) for line in read(out).splitlines()) > 600
    export.export_txt(meta, bytes(out))
    assert read(out).endswith("-0.0000 0 1\n%.4f 0 2\n%.4f 1 3\n%.4f 1 4\ninf 0 5\n" % (3.5e300, 3.5e300, 1e307))


def test_csv_of_many_column_groups_under_a_descriptor_limit(tmp_path):
    # 2.8 million lines on two channels fill 14 column groups, 28 columns:
    # more than 32 descriptors would hold if every column had one.
    import resource
    shapes = [[(i % 2, (s * 7919 + i * 104729) % 2 ** 24 - 2 ** 23) for i in range(1000)] for s in range(7)]
    plan = [(1.0 + b * 500.0, 2000, shapes[b % len(shapes)]) for b in range(2800)]
    encoded = [block(0.0, 2000, shape) for shape in shapes]
    blocks = [retimed(encoded[b % len(shapes)], ts) for b, (ts, _, _) in enumerate(plan)]
    meta = write_recording(str(tmp_path / "rec"), files=[blocks[:1400], blocks[1400:]])
    out = tmp_path / "o.csv"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (32, hard))
    try:
        export.export_csv(meta, bytes(out), channel=[0, 1], duration=1)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    text = read(out)
    assert text.split("\n", 1)[0].count("#channel") == 28
    assert_same_text(text, csv_rows(samples_of(plan), [0, 1], duration=1))
