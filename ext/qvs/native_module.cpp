// Entry point of the private module `qvs._native`, behind the package qvs:
// the method table of the readings of stored recordings, whose functions
// live by subject beside it (meta/, reading/, damage/, chunks/, grid/,
// edf/), the types they hand out (buffers/, meta/) and the resampling
// methods.
#include "core/pytype.h"
#include "qvs/buffers/sample_buffer.h"
#include "qvs/chunks/chunks.h"
#include "qvs/damage/copy.h"
#include "qvs/damage/records.h"
#include "qvs/damage/scan.h"
#include "qvs/edf/edf_writer.h"
#include "qvs/envelope/envelope.h"
#include "qvs/grid/grid_arrays.h"
#include "qvs/meta/meta_records.h"
#include "qvs/meta/snapshot.h"
#include "qvs/reading/decode.h"
#include "qvs/reading/summary.h"

namespace {

// clang-format off
PyMethodDef moduleMethods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(meta_path, channels=None, start_ms=None, stop_ms=None, resample_rate=0, resample_method=2,"
     " damaged=None, times='float64', values='float64', sized=True)\n--\n\n"
     "Decodes a stored recording: {channel: (times, values)} as SampleBuffer pairs\n"
     "(float64, times in ms, NaN for absent values; times='int64_us': int64\n"
     "microseconds; values='int32': the stored values, and a third buffer of\n"
     "bools, true where a value is absent).  With a list as `damaged`, the\n"
     "good blocks are decoded and the damaged places appended to it; without, a\n"
     "damaged place fails the decode.  Raw arrays are sized by a pass over the\n"
     "block headers first; sized=False lets them grow instead, so that each data\n"
     "file is read once.  Used by qvs.arrays.to_numpy."},
    {"chunks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_chunks)),
     METH_VARARGS | METH_KEYWORDS,
     "chunks(meta_path, window_ms, channels=None, resample_rate=0, resample_method=2, times='float64',"
     " values='float64', start_ms=None, stop_ms=None)\n--\n\n"
     "An iterator of (start_ms, {channel: buffers}) for the windows [k * window_ms,\n"
     "(k + 1) * window_ms) of the recording that hold samples, in order, the\n"
     "buffers as decode() gives them (of the samples with start_ms <= t < stop_ms);\n"
     "each data file read once, in order.  Used by qvs.Recording.iter_chunks."},
    {"read_meta", Native_read_meta, METH_O,
     "read_meta(meta_path, /)\n--\n\n"
     "The fields of a meta file as a dict: version, uuid, data_format, device_name,\n"
     "device_address, device_serial, device_identify, parameters ((name, collection,\n"
     "type, values) each), channels, data_files (paths) and snapshot: a\n"
     "MetaSnapshot of the file's bytes as read, which every function here takes\n"
     "as its meta_path (a path as bytes, or a snapshot, whose bytes are then\n"
     "parsed instead of reading the file again; the data files are beside its\n"
     "path).  Used by qvs.open."},
    {"summary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_summary)),
     METH_VARARGS | METH_KEYWORDS,
     "summary(meta_path, damaged=None)\n--\n\n"
     "Counts of the accepted blocks of a recording's data files as a dict: blocks,\n"
     "dropped_blocks, data_bytes, start_ms, end_ms and channels ({channel: (samples,\n"
     "absent, first_ms, last_ms)}).  `damaged` as for decode.  Used by\n"
     "qvs.Recording.summary."},
    {"scan", Native_scan, METH_O,
     "scan(meta_path, /)\n--\n\n"
     "Every data file's runs of good blocks and damaged places: a list of {path,\n"
     "size, readable, runs: [(start, end)], damages}.  Used by qvs check and repair."},
    {"data_file_header", Native_data_file_header, METH_NOARGS,
     "data_file_header()\n--\n\n"
     "The header of a data file without blocks.  Used by qvs repair."},
    {"copy_good_blocks", Native_copy_good_blocks, METH_VARARGS,
     "copy_good_blocks(path, runs, out_path, /)\n--\n\n"
     "Writes a new file at `out_path` (never over one that is there): the data file's\n"
     "header and its runs of good blocks [(start, end)] as scan() found them, byte for\n"
     "byte, a block that damage cut with its count lowered to the samples it keeps.\n"
     "Returns the bytes written; a failed copy leaves no file.  Used by qvs repair."},
    {"write_edf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_write_edf)),
     METH_VARARGS | METH_KEYWORDS,
     "write_edf(meta_path, out_path, channels=None, bdf=False, patient='X X X X',\n"
     " recording='Startdate X X X X', start_date='01.01.85', start_time='00.00.00',\n"
     " start_offset_ms=0.0, header=None, damaged=None, progress=None, discontinuous=False,\n"
     " start_ms=None, stop_ms=None, labels=None)\n--\n\n"
     "Writes a stored recording as an EDF+ file (BDF+ with `bdf`): one signal per\n"
     "channel (None: every channel with samples), the header's texts as given, every\n"
     "annotation onset `start_offset_ms` after the recording's clock.  `progress(done,\n"
     "total)` before each data file of both readings.  EDF+C, gaps filled, unless\n"
     "`discontinuous` leaves out records without samples.  Only the samples with\n"
     "start_ms <= t < stop_ms are written, the first one's time the file's start.\n"
     "`labels(channels)` gives {channel: label} of the signals (else \"ch N\").\n"
     "Returns the layout as a dict.\n"
     "Used by qvs.Recording.export_edf."},
    {"grid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_grid)),
     METH_VARARGS | METH_KEYWORDS,
     "grid(meta_path, channels=None, damaged=None, values=True, max_bytes=None, start_ms=None,\n"
     " stop_ms=None)\n--\n\n"
     "Each channel's samples on the slots of its own rate: {t0_ms, channels: {channel:\n"
     "{rate: (num, den), phase_ms, first_ms, last_ms, values (float64 per slot, NaN\n"
     "without a value; None without `values`), runs, absents, overlapped (samples\n"
     "passed over where blocks overlap), overlaps (their slots)}}}.  Arrays that would\n"
     "take more than `max_bytes` (None: the machine's memory) are refused with\n"
     "MemoryError before they are allocated.  With start_ms or stop_ms only the samples\n"
     "with start_ms <= t < stop_ms, T0 the first one's time.  Used by qvs.Recording.to_mne."},
    {"damage_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_damage_text)),
     METH_VARARGS | METH_KEYWORDS,
     "damage_text(path, offset, kind, reason, skipped, last_time_ms=None)\n--\n\n"
     "A damaged place in the words of the exporters' warnings (`path` as bytes,\n"
     "kind 'file' for a whole file).  Used by qvs.Damage."},
    {"quantities", Native_quantities, METH_NOARGS,
     "quantities()\n--\n\n"
     "The quantities of channel values, in the order of a triple (current,\n"
     "voltage, resistance): dicts of name, unit and factor (as channel_unit gives\n"
     "them), si_unit and si_scale (one unit in SI units), edf_dimensions,\n"
     "edf_stored_dimension and mne_type.  Used by qvs.interop."},
    {"channel_unit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_channel_unit)),
     METH_VARARGS | METH_KEYWORDS,
     "channel_unit(device_identify, channel)\n--\n\n"
     "(quantity, unit, factor) of a channel's values.  Used by qvs.unit_of."},
    {"column_groups", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Native_column_groups)),
     METH_VARARGS | METH_KEYWORDS,
     "column_groups(times, values, t0, scale, columns, breaks)\n--\n\n"
     "A plot's samples (contiguous float64 times and values) by pixel column\n"
     "(the whole part of (time - t0) * scale, the edge columns outside) and by the\n"
     "stretch between `breaks` (sorted times): for each run of consecutive samples\n"
     "of one group, as bytes of int64 keys (stretch * columns + column), float64\n"
     "minimums and maximums (absent values, NaN, left out).  Used by qvs.plot."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

PyModuleDef NativeModule = {
    PyModuleDef_HEAD_INIT,
    "qvs._native",  // m_name
    nullptr,        // m_doc
    -1,             // m_size
    moduleMethods,  // m_methods
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace

// The import system builds this symbol's name from the last part of `qvs._native`, PyInit_
// followed by _native, which gives the two underscores. Renaming the module means changing this
// name and m_name together. The function does the whole setup in one call: first the types, then
// the module object with its functions, then the names that are not functions. The caller gets a
// new reference, or null when a step failed.
QVS_MODULE_INIT PyInit__native()
{
    // A type object defined in C has to be made ready before an instance of it is created or the
    // type is put in a module, so this runs ahead of everything else. The || stops at the first
    // failure and the types after it are not tried. The iterator type of chunks() is readied here
    // too, but gets no name in the module below: Python code meets it through the object that
    // chunks() returns. No module exists yet, so a failure has nothing to release.
    if (sample_buffer_type_ready() < 0 || chunks_type_ready() < 0 || meta_snapshot_type_ready() < 0)
        return nullptr;
    // Makes one function object for each entry of moduleMethods, up to the entry of nulls that
    // ends the table; without that entry the walk would run past the array. The function objects
    // point into the table instead of copying it, so the table and NativeModule must keep static
    // storage. The part of each docstring before the "--" line becomes the function's text
    // signature, which help() and inspect read. The second argument is the C API version the
    // module declares: one the interpreter does not expect brings a RuntimeWarning.
    PyObject *module = PyModule_Create2(&NativeModule, 1013);
    // PyModule_Create2 has set the exception already, so null is passed on as it is. The types
    // readied above are static objects and not owned by this call, so there is nothing to undo for
    // them.
    if (module == nullptr)
        return nullptr;
    // These names need the module object, so they come after its creation. The three calls run in
    // order and stop at the first negative result: if MetaSnapshot cannot be added, SampleBuffer
    // is already in the module and the resampling names are never tried. resample_methods_add puts
    // in two names, the dict RESAMPLE_METHODS from method name to number and the string
    // DEFAULT_RESAMPLE_METHOD. If it fails before the module has taken the dict, it releases the
    // dict itself; after that the dict belongs to the module.
    if (module_add_type(module, "SampleBuffer", &SampleBufferType) < 0 ||
        module_add_type(module, "MetaSnapshot", &MetaSnapshotType) < 0 || resample_methods_add(module) < 0) {
        // The reference from PyModule_Create2 is still held here alone, as the import system has
        // not seen the module yet. Dropping it frees the module along with whatever names were
        // added before the failure, so a half-filled module never reaches Python code.
        Py_DECREF(module);
        // Null tells the import system to raise the pending exception; null without one would
        // surface as a SystemError instead, so a step added above must set an exception when it
        // fails.
        return nullptr;
    }
    // Hands the only reference over to the import system, so it must not be released here.
    // Returning a finished module object, not its definition, is single-phase initialisation,
    // which fits the definition's null m_slots. Its m_size of -1 declares that the module keeps
    // its state in globals and does not support sub-interpreters.
    return module;
}
