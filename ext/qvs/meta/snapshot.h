// A meta file read once: `read_meta` reads the file whole and keeps its bytes
// and its path in a MetaSnapshot (`qvs._native.MetaSnapshot`);
// every reading of a recording takes one wherever it takes a meta path, and
// then parses the kept bytes through a stream over memory instead of reading
// the file again.  The data files are found beside the snapshot's path, as
// beside a meta path.
#ifndef QVS_NATIVE_META_SNAPSHOT_H
#define QVS_NATIVE_META_SNAPSHOT_H

#include "core/recording_meta.h"

extern PyTypeObject MetaSnapshotType;
int meta_snapshot_type_ready();

// The meta file of a call: its path, and the snapshot it is read from (when
// the call was given one).
struct MetaSource {
    const char *path;    // the path given, or the snapshot's; lives as long as the argument
    PyObject *snapshot;  // borrowed from the argument, or null: the file is read
};

// The meta argument of a call: a MetaSnapshot, or a path as bytes
// (path_argument: TypeError for another object, ValueError "embedded null
// byte").  0, or 1 with an exception set.
int meta_source(PyObject *object, MetaSource *source);

// The meta record of a source: the snapshot's bytes parsed, or the file
// opened and parsed (open_recording_meta_file).  A record parsed from a
// snapshot reads its bytes for as long as it lives: the snapshot must
// outlive it.  Null with an exception set: a meta file's exceptions, the
// same for a snapshot as for the file it was read from.
RecordingMeta *meta_source_open(const MetaSource &source);

// Reads the meta file at `path` whole and parses the bytes read: the meta
// record, and in `*snapshot` a new MetaSnapshot of the bytes.  A file that
// does not begin with a meta file's magic is read no further than that.
// Null with an exception set (those of open_recording_meta_file).
RecordingMeta *meta_snapshot_read(const char *path, PyObject **snapshot);

#endif
