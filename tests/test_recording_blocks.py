"""Decoding and encoding sample blocks."""
import io
import struct
import tracemalloc

import pytest
from hypothesis import given, strategies as st

from blocks import block, entries, store_of, value_bytes
from recording import RecordingData


# --- decode -----------------------------------------------------------------

def test_decode_fields_from_header():
    s = RecordingData.decode(block(1, [], width=3, device=7, channel=9, time_stamp=12.5, sample_rate=500))
    assert (len(s), s.device, s.time_stamp, s.data_width, s.sample_rate) == (0, 7, 12.5, 3, 500)
    assert (s.sample_rate_channel_upper_256, s.batch_number) == (1, 0)
    zero = RecordingData.decode(block(0, [-3], width=2, channel=4))
    assert (entries(zero), zero.sample_rate) == ([(4, -3)], 0)


def test_decode_all_formats():
    assert entries(RecordingData.decode(block(1, [1, -2, 3], channel=6))) == [(6, 1), (6, -2), (6, 3)]
    assert entries(RecordingData.decode(block(2, [(1, 5), (2, 6)]))) == [(1, 5), (2, 6)]
    three = RecordingData.decode(block(3, [(1, 5), (2, None), (3, 7)]))
    assert entries(three) == [(1, 5), (2, None), (3, 7)]
    assert three.data_size == 6  # interleaved


def test_decode_ignores_bytes_after_the_block():
    assert entries(RecordingData.decode(block(1, [4], channel=1) + b"trailing")) == [(1, 4)]


@pytest.mark.parametrize("data, error, message", [
    (b"", IndexError, "data length over bytes length"),
    (b"\x01" * 11, IndexError, "data length over bytes length"),
    (block(1, [1, 2, 3])[:-1], IndexError, "data length over bytes length"),
    (block(0, [1], width=4)[:-1], IndexError, "data length over bytes length"),
    (block(1, [1])[:14], IndexError, "data length over bytes length"),
    (b"\x04" + bytes(15), RuntimeError, "illegal format : 0x04."),
    (bytes([1, 0, 0, 5]) + bytes(12), RuntimeError, "illegal data width : 0x05."),
    (bytes([1, 0, 0, 0]) + bytes(12), RuntimeError, "illegal data width : 0x00."),
    (block(1, [0], width=4)[:16] + bytes(4), ValueError, "value overflow"),
])
def test_decode_failures(data, error, message):
    with pytest.raises(error) as info:
        RecordingData.decode(data)
    assert str(info.value) == message


def test_decode_takes_bytes_only():
    for bad in ("text", bytearray(block(1, [1])), None, 5):
        with pytest.raises(TypeError):
            RecordingData.decode(bad)
    assert len(RecordingData.decode(data=block(1, [1]))) == 1


# --- read_block ---------------------------------------------------------------

class Recorder(io.BytesIO):
    def __init__(self, data, piece=None):
        super().__init__(data)
        self.asked = []
        self.piece = piece

    def read(self, n=-1):
        self.asked.append(n)
        return super().read(n if self.piece is None else min(n, self.piece))


def test_read_block_block_by_block():
    blocks = [block(1, [1, 2], channel=1), block(2, [(3, 4)]), block(0, [9])]
    f = Recorder(b"".join(blocks))
    stores = [RecordingData.read_block(f) for _ in range(3)]
    assert [entries(s) for s in stores] == [[(1, 1), (1, 2)], [(3, 4)], [(0, 9)]]
    assert RecordingData.read_block(file=f) is None
    assert f.asked == [12, 4, 4, 12, 4, 3, 12, 2, 12]


@pytest.mark.parametrize("piece", [1, 2, 5, 7])
def test_read_block_with_short_reads(piece):
    samples = [(i % 7, None if i % 5 == 0 else i - 50) for i in range(100)]
    data = block(3, samples, width=3) + block(1, [1, 2, 3], width=1)
    f = Recorder(data, piece=piece)
    assert entries(RecordingData.read_block(f)) == samples
    assert entries(RecordingData.read_block(f)) == [(0, 1), (0, 2), (0, 3)]
    assert RecordingData.read_block(f) is None


@pytest.mark.parametrize("cut", [1, 11, 12, 15, 17, 20])
def test_read_block_truncated_file(cut):
    data = block(2, [(1, 1), (2, 2)])[:cut]
    with pytest.raises(EOFError, match="^EOF$"):
        RecordingData.read_block(io.BytesIO(data))


def test_read_block_file_errors():
    with pytest.raises(TypeError):
        RecordingData.read_block(io.StringIO("abc"))

    class Broken:
        def read(self, n):
            raise OSError("device gone")

    with pytest.raises(OSError, match="device gone"):
        RecordingData.read_block(Broken())

    class TooMuch:
        def read(self, n):
            return bytes(n + 1)

    with pytest.raises(ValueError):
        RecordingData.read_block(TooMuch())
    with pytest.raises(AttributeError):
        RecordingData.read_block(object())
    with pytest.raises(RuntimeError, match="illegal format"):
        RecordingData.read_block(io.BytesIO(b"\x09" + bytes(20)))


def test_read_block_from_a_real_file(tmp_path):
    path = tmp_path / "blocks.bin"
    path.write_bytes(block(1, [5] * 1000) * 3)
    with open(str(path), "rb", buffering=0) as f:
        count = 0
        while RecordingData.read_block(f) is not None:
            count += 1
    assert count == 3


# --- encode -------------------------------------------------------------------

def test_encode_shapes():
    assert RecordingData(device=5).encode() == b""
    one = store_of([(3, 7)], device=2, time_stamp=1.5).encode()
    assert one == bytes([0, 2, 3, 2]) + struct.pack("<d", 1.5) + value_bytes(7, 2)
    three = store_of([(3, 1), (3, 2), (3, 3)]).encode()
    assert len(three) == 22 and three[12:14] == b"\x03\x00" and three[0] == 1
    nine = store_of([(i % 2, i) for i in range(9)]).encode()
    assert (nine[0], len(nine)) == (2, 16 + 27)
    absent = store_of([(i % 2, i) for i in range(8)] + [(1, None)]).encode()
    assert (absent[0], len(absent)) == (3, 16 + 2 + 27)
    assert absent[16 + 1 + 24] == 0x01 and absent[-2:] == b"\x00\x80"


def test_encode_truncates_numbers_to_their_fields():
    s = store_of([(300, 1), (5, None)], device=256, sample_rate=65537)
    b = s.encode()
    assert (b[1], b[14:16]) == (0, b"\x01\x00")
    assert b[17] == 300 % 256 and b[20] == 5


def test_encode_refuses_a_store_without_width():
    s = store_of([(1, 1)])
    s.clear()
    s.append_data(2, None)
    with pytest.raises(ValueError):
        s.encode()


def test_encode_leaves_store_usable():
    s = store_of([(1, 1), (2, None)])
    assert s.encode() == s.encode()
    assert entries(s) == [(1, 1), (2, None)]


# --- round trips ---------------------------------------------------------------

def width_range(w):
    return -(1 << (8 * w - 1)) + (1 if w == 4 else 0), (1 << (8 * w - 1)) - 1


@st.composite
def blocks(draw):
    fmt = draw(st.integers(0, 3))
    width = draw(st.integers(1, 4))
    lo, hi = width_range(width)
    value = st.integers(lo, hi)
    n = 1 if fmt == 0 else draw(st.integers(0, 40))
    if fmt in (0, 1):
        samples = draw(st.lists(value, min_size=n, max_size=n))
    elif fmt == 2:
        samples = draw(st.lists(st.tuples(st.integers(0, 255), value), min_size=n, max_size=n))
    else:
        samples = draw(st.lists(st.tuples(st.integers(0, 255), st.none() | value), min_size=n, max_size=n))
    header = dict(width=width, device=draw(st.integers(0, 255)), channel=draw(st.integers(0, 255)),
                  time_stamp=draw(st.floats(allow_nan=False)), sample_rate=draw(st.integers(0, 65535)))
    return fmt, samples, header


@given(blocks())
def test_decode_matches_the_format_and_encode_inverts_it(case):
    fmt, samples, header = case
    data = block(fmt, samples, **header)
    s = RecordingData.decode(data)
    if fmt in (0, 1):
        expect = [(header["channel"], v) for v in samples]
    else:
        expect = list(samples)
    assert entries(s) == expect
    values = [v for _, v in expect if v is not None]
    width = 4 if any(v < -32767 or v > 32766 for v in values) else header["width"]
    assert (s.device, s.data_width) == (header["device"], width)
    back = s.encode()
    if not samples:
        assert back == b""
        return
    again = RecordingData.decode(back)
    assert entries(again) == expect
    assert again.time_stamp == s.time_stamp
    # The encoder picks the most compact format for the store's shape; where
    # it picks the block's own format the bytes are identical.
    single_channel = fmt in (0, 1) or len({c for c, _ in samples}) == 1 and None not in [v for _, v in samples]
    same_format = fmt == 3 and any(v is None for _, v in samples) or fmt == 2 and not single_channel
    if same_format and width == header["width"]:
        assert back[16:] == data[16:]


@given(st.binary(max_size=80))
def test_garbage_gives_a_store_or_an_exception(data):
    try:
        RecordingData.decode(data)
    except (IndexError, RuntimeError, ValueError):
        pass
    f = io.BytesIO(data)
    try:
        while RecordingData.read_block(f) is not None:  # each block read takes at least 12 bytes
            pass
    except (EOFError, RuntimeError, ValueError):
        pass


# --- resources ------------------------------------------------------------------

def test_repeated_use_does_not_leak():
    good = block(3, [(i % 3, None if i % 4 else i) for i in range(500)])
    bad = good[:-3]

    def work():
        for _ in range(20):
            s = RecordingData.decode(good)
            s.encode()
            list(s)
            s.channels()
            s.cycle = s  # a reference cycle, collected by the garbage collector
            RecordingData.read_block(io.BytesIO(good))
            for fn, arg in ((RecordingData.decode, bad), (RecordingData.read_block, io.BytesIO(bad))):
                try:
                    fn(arg)
                except (IndexError, EOFError):
                    pass
        import gc
        gc.collect()

    work()
    tracemalloc.start()
    try:
        work()
        first = tracemalloc.get_traced_memory()[0]
        rounds = 25
        for _ in range(rounds):
            work()
        growth = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    # A leaked store, chunk or exception would cost far more than 100 bytes
    # per iteration; the interpreter's own caches stay below that.
    assert growth < 100 * 20 * rounds


def test_decoded_stores_hold_four_or_eight_bytes_an_entry():
    single = RecordingData.decode(block(1, list(range(1000))))
    assert (single.data_size, single.data_capacity) == (1000, 1001)
    mixed = RecordingData.decode(block(2, [(i % 2, i) for i in range(1000)]))
    assert (mixed.data_size, mixed.data_capacity) == (2000, 2000)
    one_channel = RecordingData.decode(block(2, [(5, i) for i in range(1000)]))
    assert (one_channel.data_size, one_channel.data_capacity) == (1000, 1001)
    for s in (single, mixed, one_channel):
        s.append_data(7, 1)
        s.append_data(7, None)
        assert s[-1] == (7, None) and s[-2] == (7, 1)
