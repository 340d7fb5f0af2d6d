#include "recording_fields.h"

#include <cstdio>
#include <cstring>

void recording_device_address_text(const RecordingMeta *meta, char *text)
{
    const uint8_t *a = meta->device_address;
    std::snprintf(text, RECORDING_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1],
                  a[0]);
}

bool recording_device_identify(const RecordingMeta *meta)
{
    if (meta->device_name[0] == 'E')
        return true;
    const uint8_t *s = meta->device_serial;
    return s[0] == 0 && s[1] == 2 && s[2] == 1 && s[3] >= 2 && s[3] <= 5 && s[4] == 0 && s[5] == 0;
}

const RecordingQuantity *recording_channel_quantity(bool device_identify, uint32_t channel)
{
    return &RECORDING_TRIPLE_QUANTITIES[device_identify ? channel % 3 : RECORDING_VOLTAGE];
}

int recording_parameter_name(RecordingMeta *meta, uint32_t index, char *name, uint32_t *length, LockRelease *released)
{
    if (std::fseek(meta->meta_file, meta->parameter[index].name_seek_pos, SEEK_SET) != 0) {
        recording_raise_seek("parameter name", released);
        return 1;
    }
    return recording_read_string(meta->meta_file, name, length, "parameter name", released);
}

int recording_parameter_seek_values(RecordingMeta *meta, uint32_t index, LockRelease *released)
{
    if (std::fseek(meta->meta_file, meta->parameter[index].value_seek_pos, SEEK_SET) != 0) {
        recording_raise_seek("parameter value", released);
        return 1;
    }
    return 0;
}

int recording_parameter_read_value(FILE *meta_file, char type, RecordingParameterValue *out, LockRelease *released)
{
    if (type == 'p')
        return recording_read_string(meta_file, out->text, &out->length, "parameter value", released);
    uint8_t raw[8];
    const uint32_t width = recording_parameter_width(type);
    if (recording_read_field(meta_file, raw, width, "parameter value", released))
        return 1;
    uint64_t u = 0;  // big-endian
    for (uint32_t i = 0; i < width; i++)
        u = u << 8 | raw[i];
    switch (type) {
    case '?':
        out->integer = u != 0 ? 1 : 0;
        break;
    case 'b':
        out->integer = static_cast<int8_t>(u);
        break;
    case 'h':
        out->integer = static_cast<int16_t>(u);
        break;
    case 'i':
        out->integer = static_cast<int32_t>(u);
        break;
    case 'f': {
        const auto bits = static_cast<uint32_t>(u);
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        out->real = static_cast<double>(f);
        break;
    }
    case 'd':
        std::memcpy(&out->real, &u, sizeof(out->real));
        break;
    default:  // 'B', 'H', 'I'
        out->integer = static_cast<int64_t>(u);
        break;
    }
    return 0;
}
