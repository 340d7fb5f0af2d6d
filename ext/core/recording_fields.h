// What the fields of an opened meta file mean, for every reader that shows
// them: the device's address as text, whether its channels come in triples
// of current, voltage and resistance and so the quantity and unit of each
// channel, and the typed values of the parameters (which the reader leaves
// in the meta file, see RecordingParameter).
#ifndef QVS_RECORDING_FIELDS_H
#define QVS_RECORDING_FIELDS_H

#include "quantities.h"
#include "recording_meta.h"

#include <cstdint>

// The device's MAC address as text, "AA:BB:CC:DD:EE:FF", from the sixth
// stored byte to the first.
enum : uint32_t { RECORDING_ADDRESS_TEXT_SIZE = 18 };
void recording_device_address_text(const RecordingMeta *meta, char *text);

// Whether the device's channels come in triples of current, voltage and
// resistance: a device name starting with "E", or the serial number
// 00 02 01 x 00 00 with x from 02 to 05.
bool recording_device_identify(const RecordingMeta *meta);

// A channel's quantity (quantities.h): by its number mod 3 on a device whose
// channels come in triples, voltage on any other.
const RecordingQuantity *recording_channel_quantity(bool device_identify, uint32_t channel);

// One element of a parameter's values.
struct RecordingParameterValue {
    int64_t integer;  // '?' (0 or 1), 'b', 'B', 'h', 'H', 'i', 'I'
    double real;      // 'f', 'd'
    uint32_t length;  // 'p': bytes in `text`
    char text[256];   // 'p': the text, zero-terminated behind its `length` bytes
};

// Reads the name of parameter `index` into `name` (256 bytes, terminated),
// seeking the meta stream to it: IOError "parameter name" when the seek
// fails, the short-read errors of "parameter name".  0, or 1 with an
// exception, raised inside `released` when it is given.
int recording_parameter_name(RecordingMeta *meta, uint32_t index, char *name, uint32_t *length,
                             LockRelease *released = nullptr);
// Seeks the meta stream to the first value of parameter `index`: IOError
// "parameter value" when the seek fails.
int recording_parameter_seek_values(RecordingMeta *meta, uint32_t index, LockRelease *released = nullptr);
// Reads the value at the meta stream's position as an element of `type`, a
// type the reader accepted (the fixed-width ones and "p"); the short-read
// errors of "parameter value".
int recording_parameter_read_value(FILE *meta_file, char type, RecordingParameterValue *out,
                                   LockRelease *released = nullptr);

#endif
