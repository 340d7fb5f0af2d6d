// The quantities a channel's values can be of, and each one's units as every
// reader names them: the CSV exporter's header and scale, the SI unit of the
// package's conversions, the EDF physical dimensions, the MNE channel type.
// Plain data, without the interpreter, so that the EDF layout's arithmetic
// takes it as it is.
#ifndef QVS_QUANTITIES_H
#define QVS_QUANTITIES_H

#include <cstdint>

// The quantity of a channel's values and its units; a stored value divided
// by `divisor` is the value in `unit`.
struct RecordingQuantity {
    const char *name;  // as the CSV header names it: "current"
    const char *unit;  // the unit of the values the CSV exporter writes: "nA"
    double divisor;
    const char *si_unit;  // the quantity's SI unit: "A"
    double si_scale;      // one `unit` in `si_unit`: 1e-9
    // The EDF physical dimensions, from `unit` up by factors of 1000 (as
    // long as the texts are usual), null after the last.
    const char *edf_dimensions[4];
    // The EDF dimension of the stored values where `unit` is a multiple of
    // them ("Ohm" for kOhm), or null.
    const char *edf_stored_dimension;
    const char *mne_type;  // the MNE channel type: "eeg" or "misc"
};

// A device whose channels come in triples has current, voltage and
// resistance by channel number mod 3; any other device has voltage only.
enum : uint32_t { RECORDING_CURRENT = 0, RECORDING_VOLTAGE = 1, RECORDING_RESISTANCE = 2 };

// Current [nA], voltage [uV] and resistance [kohm, the stored value / 1000],
// in the order of a triple.
inline constexpr RecordingQuantity RECORDING_TRIPLE_QUANTITIES[3] = {
    {"current", "nA", 1.0, "A", 1e-9, {"nA", "uA", "mA", "A"}, nullptr, "misc"},
    {"voltage", "uV", 1.0, "V", 1e-6, {"uV", "mV", "V", nullptr}, nullptr, "eeg"},
    {"resister", "kohm", 1000.0, "Ohm", 1e3, {"kOhm", "MOhm", "GOhm", nullptr}, "Ohm", "misc"},
};

#endif
