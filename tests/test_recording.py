import math
import weakref

import pytest

from blocks import block, entries, store_of
from recording import RecordingData, RecordingDataIter


# --- creation and attributes ------------------------------------------------

def test_defaults_and_attributes():
    s = RecordingData()
    assert (s.device, s.time_stamp, s.sample_rate, s.sample_rate_channel_upper_256, s.batch_number) == (0, 0.0, 1, 1, 0)
    assert (s.data_width, len(s), s.data_capacity, s.data_size, s.data) == (2, 0, 0, 0, 0)
    assert s.to_time == 0
    for name in ("cycle", "sample_rates"):
        with pytest.raises(AttributeError):
            getattr(s, name)
    s.cycle = [1, 2]
    s.sample_rates = "any object"
    assert s.cycle == [1, 2] and s.sample_rates == "any object"
    for name in ("data_width", "data_capacity", "data_size", "data", "to_time"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)


def test_keywords_and_unsigned_wraparound():
    s = RecordingData(sample_rate_channel_upper_256=50)
    assert (s.sample_rate_channel_upper_256, s.sample_rate) == (50, 1)
    s.sample_rate_channel_upper_256 = 7
    assert (s.sample_rate_channel_upper_256, s.sample_rate) == (7, 1)
    assert RecordingData(device=2**32 + 5).device == 5
    assert RecordingData(1, 2, 3, 4, 5).batch_number == 5
    assert RecordingData(time_stamp=3).time_stamp == 3.0
    with pytest.raises(TypeError):
        RecordingData(device="x")


def test_documentation_strings():
    assert RecordingData.__doc__ == "Recording Data Base"
    assert RecordingDataIter.__doc__ == "Recording Data Iterator"
    assert RecordingData.clear.__doc__ == "RecordingData.clear"
    assert RecordingData.read_block.__doc__ == "RecordingData.read_block"
    assert RecordingData.device.__doc__ == "device ID"
    assert RecordingData.data.__doc__ == "your data"


def test_subclass_is_a_store():
    class Tagged(RecordingData):
        pass

    t = Tagged(sample_rate=10)
    t.append_data(1, 5)
    assert list(t) == [(0.0, 1, 5)]
    assert RecordingData.decode(t.encode())[0] == (1, 5)


# --- appending and reading ---------------------------------------------------

@pytest.mark.parametrize("value, error, message", [
    (3.0, TypeError, "value not int"),
    ("1", TypeError, "value not int"),
    (2**31, OverflowError, None),
    (-2**31 - 1, OverflowError, None),
    (-2**31, ValueError, "value overflow"),
])
def test_append_refuses_bad_values_and_leaves_store_unchanged(value, error, message):
    s = store_of([(1, 5)])
    before = (len(s), s.data_size, s.data_capacity, s.data_width)
    with pytest.raises(error) as info:
        s.append_data(1, value)
    if message:
        assert str(info.value) == message
    assert (len(s), s.data_size, s.data_capacity, s.data_width) == before


@pytest.mark.parametrize("pairs", [[], [(1, 5)], [(1, 5), (2, None)]], ids=["empty", "single", "interleaved"])
@pytest.mark.parametrize("channel", [2**31, 2**31 + 5, -1])  # -1 is 2**32 - 1
@pytest.mark.parametrize("value", [7, None])
def test_append_refuses_channels_from_2_to_the_31(pairs, channel, value):
    # The interleaved layout marks an absent value by the sign of the channel
    # word: these channels would read back as absent values of other channels.
    s = store_of(pairs)
    before = (entries(s), s.data_size, s.data_capacity, s.data, s.data_width, s.encode())
    with pytest.raises(ValueError, match=r"^channel overflow : %d$" % (channel % 2**32)):
        s.append_data(channel, value)
    assert (entries(s), s.data_size, s.data_capacity, s.data, s.data_width, s.encode()) == before


def test_highest_channel_and_wraparound():
    s = store_of([(2**31 - 1, 5), (2**31 - 1, None), (2**32 + 5, 6)])
    assert entries(s) == [(2**31 - 1, 5), (2**31 - 1, None), (5, 6)]
    assert s.channels() == [2**31 - 1, 5]


def test_append_and_index():
    s = RecordingData()
    s.append_data(1, 5)
    s.append_data(1, None)
    s.append_data(channel=2, value=True)
    assert [s[0], s[1], s[2], s[-1]] == [(1, 5), (1, None), (2, 1), (2, 1)]
    for bad in (3, -4, 2**32, 2**64):
        with pytest.raises(IndexError):
            s[bad]
    with pytest.raises(IndexError, match="index out of boundary"):
        RecordingData()[0]
    with pytest.raises(TypeError):
        s.append_data(1)


def test_store_takes_at_most_65535_entries():
    s = RecordingData()
    for _ in range(65535):
        s.append_data(1, 0)
    with pytest.raises(RuntimeError, match=r"^data size over flow : 65535$"):
        s.append_data(1, 0)
    with pytest.raises(RuntimeError):
        s.append_data(1, None)
    assert len(s) == 65535
    assert 4 * 65535 <= 4 * s.data_capacity < 4 * 65535 + 80  # 4 bytes an entry


def test_interleaved_storage_is_eight_bytes_an_entry():
    s = store_of([(i % 2, i) for i in range(60000)])
    assert s.data_size == 120000
    assert s.data_capacity - s.data_size < 40


def test_data_identifies_storage():
    s = store_of([(1, 1)])
    assert s.data != 0
    s.clear()
    assert s.data == 0


@pytest.mark.parametrize("value, width", [
    (32766, 2), (-32767, 2), (32767, 4), (-32768, 4), (2**31 - 1, 4),
])
def test_width_rule(value, width):
    assert store_of([(1, value)]).data_width == width


def test_width_grows_to_hold_appended_values():
    narrow = RecordingData.decode(block(1, [1, 2], width=1))
    assert narrow.data_width == 1
    narrow.append_data(1, 100)
    assert narrow.data_width == 1
    narrow.append_data(1, 200)
    assert narrow.data_width == 2
    assert [v for _, _, v in RecordingData.decode(narrow.encode())] == [1, 2, 100, 200]

    wide3 = RecordingData.decode(block(1, [1], width=3))
    wide3.append_data(1, 30000)
    assert wide3.data_width == 3
    wide3.append_data(1, 2**23)
    assert wide3.data_width == 4

    s = store_of([(1, 1)])
    s.clear()
    assert s.data_width == 0
    s.append_data(1, None)
    assert s.data_width == 0
    s.append_data(1, 7)
    assert s.data_width == 2


def test_initialiser_again_keeps_entries_and_resets_width():
    s = RecordingData.decode(block(1, [1, 2], width=1))
    s.__init__(device=9)
    assert (s.device, s.data_width, len(s)) == (9, 2, 2)
    s.append_data(1, 100000)
    s.__init__()
    assert s.data_width == 4


def test_clear_keeps_time_and_rates():
    s = store_of([(1, 1), (2, None)], time_stamp=1000.0, sample_rate=250, sample_rate_channel_upper_256=9,
                 batch_number=3, device=4)
    s.cycle = []
    s.sample_rates = [1]
    s.clear()
    assert (len(s), s.data, s.device, s.batch_number, s.data_width, s.data_capacity) == (0, 0, 0, 0, 0, 0)
    assert (s.time_stamp, s.sample_rate, s.sample_rate_channel_upper_256, s.sample_rates) == (1000.0, 250, 9, [1])
    with pytest.raises(AttributeError):
        s.cycle
    s.append_data(1, 1)
    assert s.data_capacity == 10


def test_channels_in_first_seen_order():
    assert store_of([(5, 1), (2, 1), (5, 2), (9, None)]).channels() == [5, 2, 9]
    assert store_of([(7, 1), (7, 2)]).channels() == [7]
    assert RecordingData().channels() == []


# --- time -------------------------------------------------------------------

def test_end_time():
    s = store_of([(1, i) for i in range(5)], time_stamp=1000.0, sample_rate=250)
    assert s.to_time == 17000
    s.sample_rate = 0
    assert s.to_time == 1000
    assert store_of([(1, 1)], time_stamp=1000.5, sample_rate=250).to_time == 1000
    assert store_of([(1, 0)] * 5000, sample_rate=1000).to_time == 4999000


@pytest.mark.parametrize("start, stop, expected", [
    (17000.0, 20000.0, True), (0.0, 1000.0, True), (17000.5, 20000.0, False), (0.0, 999.9, False),
    (math.nan, 20000.0, False), (0.0, math.nan, False), (2000, 3000, True),
])
def test_in_time_range(start, stop, expected):
    s = store_of([(1, i) for i in range(5)], time_stamp=1000.0, sample_rate=250)
    assert s.in_time_range(start, stop) is expected
    assert s.in_time_range(time_start=start, time_stop=stop) is expected


def test_iteration_times_on_both_clocks():
    s = store_of([(1, 10), (256, 11), (257, 12), (258, 13), (1, 14), (256, 15)],
                 sample_rate=250, sample_rate_channel_upper_256=50, batch_number=3)
    assert [t for t, _, _ in s] == [0, 0, 0, 0, 4000, 20000]
    assert [(c, v) for _, c, v in s] == [(1, 10), (256, 11), (257, 12), (258, 13), (1, 14), (256, 15)]


def test_iteration_of_absent_values_and_zero_rate():
    s = store_of([(3, 1), (3, 2), (3, None), (3, 4)], sample_rate=250)
    assert list(s) == [(0.0, 3, 1), (4000.0, 3, 2), (8000.0, 3, None), (8000.0, 3, 4)]
    z = store_of([(1, 1), (2, 2)], time_stamp=55.0, sample_rate=0)
    assert [t for t, _, _ in z] == [55.0, 55.0]


def test_iterator_is_bound_to_the_length_it_saw():
    s = store_of([(1, 1), (1, 2), (1, 3)])
    it = iter(s)
    assert iter(it) is it
    s.append_data(1, 4)
    assert len(list(it)) == 3
    assert list(it) == []
    it = RecordingDataIter(s)
    next(it)
    s.clear()
    with pytest.raises(IndexError, match="index out of boundary"):
        next(it)
    with pytest.raises(TypeError):
        RecordingDataIter([1, 2])
    with pytest.raises(TypeError):
        class Sub(RecordingDataIter):
            pass


def test_entry_iter_yields_every_entry():
    s = store_of([(1, i) for i in range(10)], sample_rate=1000)
    assert list(s.entry_iter(5000.0, 6000.0)) == list(s)
    assert list(s.entry_iter()) == list(s)
    assert isinstance(s.entry_iter(time_stop=1), RecordingDataIter)


def test_iterator_keeps_store_alive():
    it = iter(store_of([(1, 1), (2, 2)]))
    assert [v for _, _, v in it] == [1, 2]


# --- release ----------------------------------------------------------------

class Tagged(RecordingData):
    pass


def store_holding(previous, kind=RecordingData):
    s = kind()
    s.cycle = previous
    return s


# A million links overflow the C stack many times over if each release
# recursed into the next; freed in pieces, they just take their time.
@pytest.mark.parametrize("link", [
    store_holding,                                    # store -> store -> ...
    lambda previous: store_holding(previous, Tagged),  # the same of a subclass
    lambda previous: iter(store_holding(previous)),    # iterator -> store -> iterator -> ...
], ids=["stores", "subclass", "iterators"])
def test_deep_chains_are_freed(link):
    class Bottom:
        pass

    bottom = Bottom()
    freed = weakref.ref(bottom)
    top = bottom
    del bottom
    for _ in range(1_000_000):
        top = link(top)
    del top
    # 3.7 keeps what a subclass's release put aside until the next release
    # through the trashcan at the top level, such as that of a list.
    [[]]
    assert freed() is None  # the whole chain is gone, down to its last link
