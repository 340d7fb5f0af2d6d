// Inner operations of the sample store that scripts cannot reach directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py_helpers.h"
#include "recording/recording_data.h"

namespace {

// Owns one reference to a fresh sample store and drops it at scope end. A copy would share that
// reference without adding its own, so it would be released twice; pass the `p` member on instead.
struct Store {
    RecordingData *p;
    Store()
    {
        // The static makes both types ready once per process, before the first object is created
        // from them.
        static bool ready = RecordingData_type_ready() == 0 && RecordingDataIter_type_ready() == 0;
        EXPECT_TRUE(ready);
        p = reinterpret_cast<RecordingData *>(
            PyObject_CallObject(reinterpret_cast<PyObject *>(&RecordingData_Type), nullptr));
    }
    ~Store() { Py_XDECREF(reinterpret_cast<PyObject *>(p)); }
    RecordingData *operator->() { return p; }
    // ASSERT_EQ leaves only this helper, so after a failed append the calling test still runs on.
    void add(uint32_t channel, int32_t v) { ASSERT_EQ(RecordingData_append_data0(p, channel, &v), 0); }
    void add_absent(uint32_t channel) { ASSERT_EQ(RecordingData_append_data0(p, channel, nullptr), 0); }
    // Copies the words out, so a snapshot stays valid when a later append moves the buffer.
    std::vector<int32_t> words() const { return std::vector<int32_t>(p->data, p->data + p->data_size); }
};

}  // namespace

TEST(Store, SingleChannelGrowsTenWordsAtATime)
{
    Store s;
    for (int i = 0; i < 9; i++)
        s.add(3, i);
    // Nine words leave one spare in ten. The append that would use up the last spare word adds ten
    // more, so the tenth sample already gives 20.
    EXPECT_EQ(s->data_capacity, 10u);
    s.add(3, 9);
    EXPECT_EQ(s->data_capacity, 20u);
    for (int i = 10; i < 20; i++)
        s.add(3, i);
    EXPECT_EQ(s->data_capacity, 30u);
    EXPECT_EQ(RecordingData_len(s.p), 20u);
}

TEST(Store, SwitchToInterleaved)
{
    Store s;
    for (int v : {1, 2, 3})
        s.add(3, v);
    s.add(4, 8);
    // Each entry is now a value followed by its channel; the three earlier samples are rewritten
    // with channel 3.
    EXPECT_EQ(s.words(), (std::vector<int32_t>{1, 3, 2, 3, 3, 3, 8, 4}));
    EXPECT_EQ(s->data_capacity, 10u);
    EXPECT_EQ(s->channel, 0u);
    EXPECT_EQ(s->format, 1u);

    Store t;
    for (int i = 0; i < 9; i++)
        t.add(3, i);
    t.add(4, 9);
    EXPECT_EQ(t->data_capacity, 20u);
    // The switch turns nine words into ten pairs, which fill the 20 words exactly; the next pair
    // has to grow the buffer.
    EXPECT_EQ(t->data_size, 20u);
    t.add(4, 10);
    EXPECT_EQ(t->data_capacity, 30u);
    while (t->data_size < 28)
        t.add(5, 1);
    EXPECT_EQ(t->data_capacity, 30u);
    t.add(5, 1);
    EXPECT_EQ(t->data_capacity, 40u);
}

TEST(Store, AbsentFirstAndGet)
{
    Store s;
    s.add_absent(6);
    // An absent entry stores value 0 and the complement of its channel, so ~6 is negative and
    // marks the absence.
    EXPECT_EQ(s.words(), (std::vector<int32_t>{0, ~6}));
    EXPECT_EQ(s->data_capacity, 10u);
    EXPECT_EQ(s->channel, 1u);
    uint32_t channel = 0;
    int32_t value = 5;
    EXPECT_EQ(RecordingData_get0(s.p, 0, &channel, &value), 0);
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(channel, 6u);
    EXPECT_EQ(value, 0);
    // The return is 0 here as well as for the valid index, so only the pending exception tells the
    // two apart.
    EXPECT_EQ(RecordingData_get0(s.p, 1, &channel, &value), 0);
    EXPECT_EQ(take_error(), "IndexError: index out of boundary");
}

// Blocks carry channels as bytes, so only a faulty decoder could hand the
// append callback a channel from 2^31 on; it is refused as from scripts.
TEST(Store, DecodeAppendRefusesChannelsFrom2To31)
{
    for (int filled = 0; filled < 2; filled++) {
        Store s;
        if (filled)
            s.add(1, 5);
        const std::vector<int32_t> before = s.words();
        const int32_t v = 7;
        for (const int32_t *value : {&v, static_cast<const int32_t *>(nullptr)}) {
            // With the top bit set, such a channel would look like the complement kept for an
            // absent entry: 0xffffffff equals ~0.
            for (uint32_t channel : {0x80000000u, 0xffffffffu}) {
                EXPECT_EQ(RecordingData_decode_append(nullptr, 0, 0, channel, value, s.p), 1);
                EXPECT_EQ(take_error(), "ValueError: channel overflow : " + std::to_string(channel));
                EXPECT_EQ(s.words(), before);
                // Capacity 0 on the empty store shows that the refusal comes before any
                // allocation.
                EXPECT_EQ(s->data_capacity, filled ? 10u : 0u);
                EXPECT_EQ(s->format, 0u);
            }
        }
    }
}

TEST(Store, TimesOnBothClocks)
{
    Store s;
    s->time_stamp = 1000.0;
    s->sample_rate = 250;
    for (int i = 0; i < 5; i++)
        s.add(1, i);
    // Four intervals of 1000000 / 250 = 4000 follow the start: 1000 + 4 * 4000.
    EXPECT_DOUBLE_EQ(RecordingData_to_time0(s.p), 17000.0);
    EXPECT_DOUBLE_EQ(RecordingData_at_time0(s.p, 2), 9000.0);
    s->sample_rate_channel_upper_256 = 50;
    s->batch_number = 3;
    // The second clock advances once per batch of three: index 2 is still in batch 0, index 3
    // starts batch 1 and adds 1000000 / 50 = 20000.
    EXPECT_DOUBLE_EQ(RecordingData_at_time1(s.p, 2), 1000.0);
    EXPECT_DOUBLE_EQ(RecordingData_at_time1(s.p, 3), 21000.0);
    // A zero rate adds no offset, so the result is the bare time stamp.
    s->sample_rate_channel_upper_256 = 0;
    EXPECT_DOUBLE_EQ(RecordingData_at_time1(s.p, 3), 1000.0);

    // (n - 1) * 1000000 exceeds 32 bits from n = 4296 on.
    Store big;
    big->sample_rate = 1000;
    for (int i = 0; i < 5000; i++)
        big.add(1, i);
    EXPECT_DOUBLE_EQ(RecordingData_to_time0(big.p), 4999000.0);
}

TEST(Store, ClearKeepsTimeAndRates)
{
    Store s;
    s->time_stamp = 5.0;
    s->sample_rate = 7;
    s->batch_number = 2;
    // 40000 is beyond a signed 16-bit value, so the width becomes 4; the small value after the
    // clear must bring it back to 2.
    s.add(1, 40000);
    EXPECT_EQ(s->data_width, 4u);
    RecordingData_clear0(s.p);
    EXPECT_EQ(s->data, nullptr);
    EXPECT_EQ(s->data_width, 0u);
    EXPECT_EQ(s->batch_number, 0u);
    EXPECT_EQ(s->sample_rate, 7u);
    EXPECT_DOUBLE_EQ(s->time_stamp, 5.0);
    s.add(1, 1);
    EXPECT_EQ(s->data_capacity, 10u);
    EXPECT_EQ(s->data_width, 2u);
}

// More entries than a block holds cannot come from scripts or blocks; the
// encoder refuses them.
TEST(Store, EncodeRefusesMoreThan65535Entries)
{
    Store s;
    // One entry more than the block's two-byte length field can count.
    for (int i = 0; i < 65536; i++)
        s.add(1, 0);
    PyObject *block = RecordingData_encode(reinterpret_cast<PyObject *>(s.p), nullptr);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: data length over flow : 65536");
}
