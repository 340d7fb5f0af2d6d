// The kinds that exceptions carry: attached with the lock held and from
// inside a lock release, kept off an exception that refuses them without
// losing it, and the kinds of the decoder's and the reader's failures that
// no file can reach through the modules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/channel.h"
#include "core/recording_meta.h"
#include "py_helpers.h"

namespace {

// A text attribute of `object`, "-" when it has none.
std::string text_attribute(PyObject *object, const char *name)
{
    PyObject *value = PyObject_GetAttrString(object, name);
    if (value == nullptr) {
        PyErr_Clear();
        return "-";
    }
    const char *text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    std::string result = text != nullptr ? text : "(not a str)";
    PyErr_Clear();
    Py_DECREF(value);
    return result;
}

// Takes the pending exception: "Type: message [kind detail]", with "-" for
// an attribute it lacks; "" when none is pending.
std::string take_kinded()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const std::string attributes = text_attribute(value, "kind") + " " + text_attribute(value, "detail");
    PyErr_Restore(type, value, traceback);
    return take_error() + " [" + attributes + "]";
}

// A class defined by Python source `code` under `name` (a new reference).
PyObject *python_class(const char *code, const char *name)
{
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *ran = PyRun_String(code, Py_file_input, globals, globals);
    Py_XDECREF(ran);
    PyObject *type = PyDict_GetItemString(globals, name);
    Py_XINCREF(type);
    Py_DECREF(globals);
    return type;
}

}  // namespace

TEST(ErrorKind, AttachedWithTheLockOrInsideARelease)
{
    raise_in(nullptr, error_kind::UNREADABLE.with("device name"), PyExc_IOError, "file error during %s", "device name");
    EXPECT_EQ(take_kinded(), "OSError: file error during device name [unreadable device name]");
    {
        LockRelease released;
        raise_in(&released, error_kind::CUT, PyExc_EOFError, "EOF");
    }
    EXPECT_EQ(take_kinded(), "EOFError: EOF [cut -]");
    {
        // Code that does not know its lock state, inside the release of its
        // own thread.
        LockRelease released;
        raise_with_lock(error_kind::INTERNAL, PyExc_RuntimeError, "NULL");
    }
    EXPECT_EQ(take_kinded(), "RuntimeError: NULL [internal -]");
    raise_with_lock(error_kind::OUT_OF_MEMORY, PyExc_ValueError, "PyMem_Malloc fail");
    EXPECT_EQ(take_kinded(), "ValueError: PyMem_Malloc fail [out-of-memory -]");
    {
        LockRelease released;
        raise_errno_in(&released, error_kind::CANNOT_OPEN, EACCES, "/x");
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    EXPECT_EQ(type, PyExc_PermissionError);
    PyObject *filename = PyObject_GetAttrString(value, "filename");
    EXPECT_STREQ(PyUnicode_AsUTF8(filename), "/x");
    Py_XDECREF(filename);
    PyErr_Restore(type, value, traceback);
    EXPECT_EQ(take_kinded(), "PermissionError: [Errno 13] Permission denied: '/x' [cannot-open -]");
    // Without a kind, as before.
    raise_in(nullptr, PyExc_ValueError, "plain");
    EXPECT_EQ(take_kinded(), "ValueError: plain [- -]");
}

TEST(ErrorKind, DetailAsTheMessageShowsIt)
{
    raise_in(nullptr, error_kind::BAD_FILE_NAME.with("a\xff/b"), PyExc_IOError, "illegal recording filename : %s",
             "a\xff/b");
    EXPECT_EQ(take_kinded(), "OSError: illegal recording filename : a\xef\xbf\xbd/b [bad-file-name a\xef\xbf\xbd/b]");
    EXPECT_STREQ(ErrorCode(7).text, "0x07");
    EXPECT_STREQ(ErrorCode(0x1ff).text, "0x1ff");
    EXPECT_STREQ(error_kind_of_errno(ENOSPC, error_kind::WRITE_FAILED).name, "no-space");
    EXPECT_STREQ(error_kind_of_errno(ENOMEM, error_kind::CANNOT_OPEN).name, "out-of-memory");
    EXPECT_STREQ(error_kind_of_errno(EIO, error_kind::WRITE_FAILED).name, "write-failed");
}

// An exception's kind and detail read back, whatever is pending meanwhile.
TEST(ErrorKind, ReadBack)
{
    EXPECT_EQ(raise_no_memory(), nullptr);
    EXPECT_EQ(take_kinded(), "MemoryError:  [out-of-memory -]");
    raise_in(nullptr, error_kind::NOT_A_DATA_FILE.with("AB\xff"), PyExc_IOError, "illegal recording file header : AB");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_SetString(PyExc_KeyError, "pending");
    EXPECT_TRUE(error_kind_is(value, error_kind::NOT_A_DATA_FILE));
    EXPECT_FALSE(error_kind_is(value, error_kind::NOT_A_META_FILE));
    EXPECT_FALSE(error_kind_is(nullptr, error_kind::NOT_A_DATA_FILE));
    EXPECT_FALSE(error_kind_is(type, error_kind::NOT_A_DATA_FILE));  // the class has none
    PyObject *detail = error_kind_detail(value);
    ASSERT_NE(detail, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(detail), "AB\xef\xbf\xbd");
    Py_DECREF(detail);
    EXPECT_EQ(error_kind_detail(type), nullptr);
    EXPECT_EQ(take_error(), "KeyError: 'pending'");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

TEST(ErrorKind, NothingToAttachTo)
{
    error_kind_attach(error_kind::CUT);
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_SetString(PyExc_EOFError, "EOF");
    error_kind_attach(ErrorKind{nullptr});
    EXPECT_EQ(take_kinded(), "EOFError: EOF [- -]");
}

// An exception type that refuses new attributes (all, or the detail only)
// is raised all the same, without them, and nothing else is left pending.
TEST(ErrorKind, AnExceptionThatRefusesItsAttributes)
{
    PyObject *locked = python_class("class Locked(Exception):\n"
                                    "    def __setattr__(self, name, value):\n"
                                    "        raise AttributeError('locked')\n",
                                    "Locked");
    PyObject *no_detail = python_class("class NoDetail(Exception):\n"
                                       "    def __setattr__(self, name, value):\n"
                                       "        if name == 'detail':\n"
                                       "            raise AttributeError('no detail')\n"
                                       "        super().__setattr__(name, value)\n",
                                       "NoDetail");
    ASSERT_NE(locked, nullptr);
    ASSERT_NE(no_detail, nullptr);
    raise_in(nullptr, error_kind::CUT, locked, "EOF");
    EXPECT_EQ(take_kinded(), "Locked: EOF [- -]");
    {
        LockRelease released;
        raise_in(&released, error_kind::FORMAT.with("0x07"), locked, "illegal format : %s.", "0x07");
    }
    EXPECT_EQ(take_kinded(), "Locked: illegal format : 0x07. [- -]");
    raise_in(nullptr, error_kind::FORMAT.with("0x07"), no_detail, "illegal format : 0x07.");
    EXPECT_EQ(take_kinded(), "NoDetail: illegal format : 0x07. [format -]");
    Py_DECREF(locked);
    Py_DECREF(no_detail);
}

// Making the exception fails: the failure's exception is set in its place,
// without the kind.
TEST(ErrorKind, AnExceptionThatCannotBeMade)
{
    PyObject *broken = python_class("class Broken(Exception):\n"
                                    "    def __init__(self, *args):\n"
                                    "        raise ValueError('cannot be made')\n",
                                    "Broken");
    ASSERT_NE(broken, nullptr);
    raise_in(nullptr, error_kind::CUT, broken, "EOF");
    EXPECT_EQ(take_kinded(), "ValueError: cannot be made [- -]");
    {
        LockRelease released;
        raise_in(&released, error_kind::CUT, broken, "EOF");
    }
    EXPECT_EQ(take_kinded(), "ValueError: cannot be made [- -]");
    Py_DECREF(broken);
}

namespace {

int32_t no_init(RecordingDataDecodeState *, void *)
{
    return 0;
}

int32_t no_append(RecordingDataDecodeState *, uint32_t, uint32_t, uint32_t, const int32_t *, void *)
{
    return 0;
}

// The decoder's exception for `size` bytes of `bytes` in the state `state`
// (its format and data width as given).
std::string decoder_error(int32_t state, uint32_t format, uint32_t width, const uint8_t *bytes, uint32_t size)
{
    RecordingDataDecodeState s;
    std::memset(&s, 0, sizeof(s));
    s.init_func = no_init;
    s.append_func = no_append;
    s.state = state;
    s.format = format;
    s.data_width = width;
    s.data_length = 4;
    EXPECT_LT(decode_recording_data(&s, size, bytes), 0);
    return take_kinded();
}

}  // namespace

// States that the decoder's callers never lead it into, and so no file.
TEST(ErrorKind, DecoderFailuresNoFileReaches)
{
    const uint8_t bytes[16] = {1, 0, 0, 2};
    EXPECT_EQ(decoder_error(DECODE_HEADER, 0, 0, bytes, 5), "IndexError: header size over bytes length [bad-block -]");
    EXPECT_EQ(decoder_error(DECODE_LENGTH, 1, 2, bytes, 3), "IndexError: end of data [bad-block -]");
    EXPECT_EQ(decoder_error(DECODE_SINGLE_VALUE, 0, 4, bytes, 3), "IndexError: end of data [bad-block -]");
    EXPECT_EQ(decoder_error(99, 1, 2, bytes, 16), "IndexError: unknown state [bad-block -]");
    EXPECT_EQ(decoder_error(DECODE_SAMPLES, 0, 2, bytes, 16), "RuntimeError: unexpected format. [bad-block -]");
    EXPECT_EQ(decoder_error(DECODE_SAMPLES, 5, 2, bytes, 16), "RuntimeError: illegal format : 5. [format 5]");
    EXPECT_EQ(decoder_error(DECODE_SAMPLES, 1, 7, bytes, 16), "RuntimeError: illegal data width : 0x07. [width 0x07]");
    EXPECT_EQ(decoder_error(DECODE_SAMPLES_PRESENCE, 3, 0x123, bytes, 16),
              "RuntimeError: illegal data width : 0x123. [width 0x123]");
}

// The short-read and seek rules, and a read error while a data file is
// decoded with the lock released.
TEST(ErrorKind, ReadingRules)
{
    recording_raise_short(ShortRead::END, "device name");
    EXPECT_EQ(take_kinded(), "EOFError: EOF [cut -]");
    recording_raise_short(ShortRead::UNKNOWN, "device name");
    EXPECT_EQ(take_kinded(), "RuntimeError: unknown error during device name [unreadable device name]");
    {
        LockRelease released;
        recording_raise_seek("look-ahead byte", &released);
    }
    EXPECT_EQ(take_kinded(), "OSError: look-ahead byte [unreadable look-ahead byte]");
    // A directory opens for reading, but every read fails.
    FILE *dir = std::fopen("/", "rb");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(decode_recording_file_ALL(dir, no_init, no_append, nullptr), 1);
    EXPECT_EQ(take_kinded(), "OSError: file error during decoding [unreadable decoding]");
    std::fclose(dir);
}

TEST(ErrorKind, MisuseInsideTheProgram)
{
    RecordingMeta *meta = new_recording_meta();
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(ensure_recording_file(meta, 3), nullptr);
    EXPECT_EQ(take_kinded(), "IndexError: out of recording file array 3 [internal -]");
    EXPECT_EQ(open_recording_meta(nullptr), 1);
    EXPECT_EQ(take_kinded(), "RuntimeError: open_recording_meta(meta_ref=NULL) [internal -]");
    free_recording_meta(meta);
    EXPECT_EQ(int_set_indexof(nullptr, 1), -1);
    EXPECT_EQ(take_kinded(), "RuntimeError: NULL [internal -]");
}
