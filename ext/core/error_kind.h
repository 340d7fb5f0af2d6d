// What went wrong, as a short word that stays the same from one version to
// the next: every exception raised about a recording (its meta file, its data
// files, their blocks and fields) or about an output carries one in its
// `kind` attribute, beside a message that is for people.  Some kinds come
// with a `detail` attribute (a str) that names what was found: the field
// that could not be read, the bytes that stand where a magic number should.
// A caller's mistake (an argument of the wrong type or value) has no kind.
//
// The words are listed here once, for the format core and every module over
// it; docs/errors.md describes each, and python/qvs/errors.py holds the same
// list for the package's Python code.
#ifndef QVS_ERROR_KIND_H
#define QVS_ERROR_KIND_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdio>

// A kind, and the detail that one raise gives it (null: none).
struct ErrorKind {
    const char *name;
    const char *detail = nullptr;

    // This kind with `text` as its detail; the text must live until the
    // exception is raised.
    constexpr ErrorKind with(const char *text) const { return ErrorKind{name, text}; }
};

namespace error_kind {

// Opening a stored file.
inline constexpr ErrorKind NO_SUCH_FILE{"no-such-file"};              // FileNotFoundError
inline constexpr ErrorKind CANNOT_OPEN{"cannot-open"};                // there, but the open failed (errno)
inline constexpr ErrorKind NOT_A_REGULAR_FILE{"not-a-regular-file"};  // a FIFO, device or folder
// What the files hold.
inline constexpr ErrorKind NOT_A_META_FILE{"not-a-meta-file"};              // detail: the bytes found
inline constexpr ErrorKind NOT_A_DATA_FILE{"not-a-data-file"};              // detail: the bytes found
inline constexpr ErrorKind DATA_FORMAT{"data-format"};                      // not the data format this system reads
inline constexpr ErrorKind CUT{"cut"};                                      // the file ends inside a field or block
inline constexpr ErrorKind UNREADABLE{"unreadable"};                        // detail: the field, when there is one
inline constexpr ErrorKind FORMAT{"format"};                                // detail: the block's format code
inline constexpr ErrorKind WIDTH{"width"};                                  // detail: the block's data width
inline constexpr ErrorKind BAD_BLOCK{"bad-block"};                          // a block the decoder cannot follow
inline constexpr ErrorKind PARAMETER_COLLECTION{"parameter-collection"};    // detail: the code
inline constexpr ErrorKind PARAMETER_TYPE{"parameter-type"};                // detail: the code
inline constexpr ErrorKind UNPRINTABLE_PARAMETER{"unprintable-parameter"};  // detail: the code
inline constexpr ErrorKind EMPTY_PARAMETER_NAME{"empty-parameter-name"};
inline constexpr ErrorKind NAME_TOO_LONG{"name-too-long"};  // detail: error_detail::DEVICE_NAME or DATA_FILE_NAME
inline constexpr ErrorKind BAD_FILE_NAME{"bad-file-name"};  // detail: the name
inline constexpr ErrorKind PATH_TOO_LONG{"path-too-long"};  // detail: the longest path, when it is a limit
// Outputs.
inline constexpr ErrorKind OUTPUT_IS_RECORDING{"output-is-recording"};  // detail: the data file's path
inline constexpr ErrorKind CANNOT_CREATE{"cannot-create"};
inline constexpr ErrorKind WRITE_FAILED{"write-failed"};
inline constexpr ErrorKind NO_SPACE{"no-space"};          // a write failed with ENOSPC
inline constexpr ErrorKind COLUMN_STORE{"column-store"};  // the CSV export's temporary column store
inline constexpr ErrorKind NOT_A_REGULAR_OUTPUT{"not-a-regular-output"};
// Readings and their rules.
inline constexpr ErrorKind ZERO_RATE{"zero-rate"};
inline constexpr ErrorKind NO_SAMPLES{"no-samples"};
inline constexpr ErrorKind IRREGULAR_SAMPLES{"irregular-samples"};
inline constexpr ErrorKind CHANGED{"changed"};  // the files changed while they were read
inline constexpr ErrorKind LAYOUT{"layout"};    // the output's layout (EDF's) cannot hold the recording
inline constexpr ErrorKind BUSY{"busy"};
// The package's repair.
inline constexpr ErrorKind EXISTS{"exists"};
inline constexpr ErrorKind SAME_FOLDER{"same-folder"};
// The program itself.
inline constexpr ErrorKind OUT_OF_MEMORY{"out-of-memory"};
inline constexpr ErrorKind INTERNAL{"internal"};  // misuse inside the program

}  // namespace error_kind

// The details that are fixed texts.
namespace error_detail {

inline constexpr char DEVICE_NAME[] = "device name";
inline constexpr char DATA_FILE_NAME[] = "data file name";

}  // namespace error_detail

// The kind of a failure of a file operation whose errno is `error`: for
// want of memory or of space, whatever the operation; `otherwise` else.
constexpr ErrorKind error_kind_of_errno(int error, ErrorKind otherwise)
{
    return error == ENOMEM ? error_kind::OUT_OF_MEMORY : error == ENOSPC ? error_kind::NO_SPACE : otherwise;
}

// A code (a byte, mostly) as the messages show it, "0x07": the detail of a
// format, a width or a parameter's type.
struct ErrorCode {
    char text[11];

    explicit ErrorCode(unsigned code) { std::snprintf(text, sizeof text, "0x%02x", code); }
};

// Gives the exception being raised `kind`: its `kind` attribute, and its
// `detail` when the kind has one (decoded from UTF-8 as a message's "%s" is,
// with replacement characters).  Called with the lock held and the exception
// set; nothing happens without one or without a kind (a null name).  The
// exception is made (normalised) first: when that fails, the exception of
// the failure is set instead, without a kind; when an attribute cannot be
// set, the exception stays set as it was, without that attribute.
// `raised`, when given, is the type that was raised: an exception of
// another type in its place gets no kind.
void error_kind_attach(ErrorKind kind, PyObject *raised = nullptr);

// Raises MemoryError as PyErr_NoMemory does, of kind out-of-memory: the
// failure of an allocation of the program's own.  Lock held; returns null.
PyObject *raise_no_memory();

// Whether the exception `exception` (made: an instance, or null) carries
// `kind`.  Lock held; leaves the pending exception, if any, as it is.
bool error_kind_is(PyObject *exception, ErrorKind kind);
// The detail that `exception` carries, a new reference to a str, or null
// when it has none.  Lock held; leaves the pending exception as it is.
PyObject *error_kind_detail(PyObject *exception);

#endif
