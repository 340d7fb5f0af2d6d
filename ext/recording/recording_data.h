// The `recording` module's sample store and its iterator: records, type
// objects and the inner operations shared by the module's source files.
#ifndef QVS_RECORDING_DATA_H
#define QVS_RECORDING_DATA_H

#include "core/recording.h"

// One sample block in memory.  Two layouts:
//  - single-channel (format 0): word i is the value of entry i, every entry on
//    `channel`;
//  - interleaved (format 1): entry i is word 2i (value) and word 2i+1 (channel
//    word).  An absent value is stored as value 0 and the complemented channel,
//    so a negative channel word marks it; `channel` is then the absent-value
//    flag.
struct RecordingData {
    PyObject_HEAD
    double time_stamp;                       // microseconds from the start of the recording
    uint32_t sample_rate;                    // clock of channels below 256; 0 = no rate
    uint32_t sample_rate_channel_upper_256;  // clock of channels 256 and above; 0 = no rate
    uint32_t format;                         // 0 single-channel, 1 interleaved
    uint32_t device;
    uint32_t channel;
    uint32_t data_width;     // bytes per value when encoded
    uint32_t data_capacity;  // words allocated in `data`
    uint32_t data_size;      // words in use
    uint32_t batch_number;   // upper-clock entries sharing one time step
    PyObject *cycle;
    int32_t *data;
    PyObject *sample_rates;
};

struct RecordingDataIter {
    PyObject_HEAD
    RecordingData *data;
    uint32_t limit;     // entries of the store when the iterator was bound
    uint32_t offset;    // entries returned
    uint32_t offset_d;  // entries with a value on channels below 256 returned
    uint32_t offset_e;  // entries with a value on channels 256 and above returned
    double time_start;
    double time_stop;
};

enum : uint32_t {
    STORE_SINGLE_CHANNEL = 0,
    STORE_INTERLEAVED = 1,
};

// The largest channel a store takes: the channel word of an absent value is
// the complemented channel, which must be negative.
constexpr uint32_t RECORDING_CHANNEL_MAX = INT32_MAX;

// The interpreter's trashcan around the body of a deallocator: once releases
// nest deeply (a store whose `cycle` holds a store whose `cycle` holds ...,
// or iterators and stores in turn), the object is put aside and freed when
// the recursion has unwound, so a chain of any length is freed in bounded
// stack.  The object must be untracked first.  From 3.8 on the interpreter
// skips the trashcan for a subclass instance, whose subtype deallocator has
// its own; 3.7's deallocator for subclasses raises the nesting count around
// the base's so that the base's trashcan never puts the object aside a
// second time.  The 3.7 macros are deprecated in 3.11 and gone in 3.13.
#if PY_VERSION_HEX >= 0x03080000
#define RECORDING_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define RECORDING_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define RECORDING_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_SAFE_BEGIN(op)
#define RECORDING_TRASHCAN_END(op) Py_TRASHCAN_SAFE_END(op)
#endif

extern PyTypeObject RecordingData_Type;
extern PyTypeObject RecordingDataIter_Type;

int RecordingData_type_ready();
int RecordingDataIter_type_ready();

// Inner operations of the store.
uint32_t RecordingData_len(RecordingData *self);
int RecordingData_append_data0(RecordingData *self, uint32_t channel, const int32_t *value);
int RecordingData_get0(RecordingData *self, uint32_t index, uint32_t *channel, int32_t *value);
double RecordingData_to_time0(RecordingData *self);
double RecordingData_at_time0(RecordingData *self, uint32_t index);
double RecordingData_at_time1(RecordingData *self, uint32_t index);
void RecordingData_clear0(RecordingData *self);
// Makes room for `words` words at once (0, or 1 with an exception set).
int RecordingData_reserve(RecordingData *self, uint32_t words);
// Gives back storage beyond what the entries use.
void RecordingData_fit(RecordingData *self);

// Scripting-level methods implemented outside the store's own source file.
PyObject *RecordingData_encode(PyObject *self, PyObject *unused);
PyObject *RecordingData_decode(PyObject *cls, PyObject *args, PyObject *kwds);
PyObject *RecordingData_read_block(PyObject *cls, PyObject *args, PyObject *kwds);

// Decoder callbacks that build one store per block.
int32_t RecordingData_decode_init(RecordingDataDecodeState *state, void *_data);
int32_t RecordingData_decode_append(RecordingDataDecodeState *state, uint32_t data_index, uint32_t device,
                                    uint32_t channel, const int32_t *value, void *_data);
void RecordingDataDecodeState_init(RecordingDataDecodeState *state);

#endif
