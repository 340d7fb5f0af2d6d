// The Qvsspi type: an SPI master that clocks every bit by hand over GPIO
// pins, addressed by their physical header numbers.
#include "qvsspi.h"

#include "core/clock.h"
#include "core/pytype.h"
#include "gpio/gpio.h"

#include <cstdint>
#include <cstring>
#include <structmember.h>
#include <utility>

namespace {

// Half period of the bus clock.
constexpr unsigned HALF_PERIOD_US = 100;

struct Qvsspi {
    PyObject_HEAD
    uint32_t cpol;
    uint32_t cpha;
    uint32_t clk;
    uint32_t mosi;
    int32_t miso;
    uint32_t cs_sz;
    uint32_t *cs;  // cs_sz pins, owned; may be null
};

// The bus as a transfer sees it, copied from the object while the
// interpreter lock is held so that the bit loop reads nothing the object
// owns (another thread may re-run the initialiser meanwhile).
struct Bus {
    int clk, mosi, miso;
    int idle, active;
    bool cpha;
};

Bus bus_of(const Qvsspi *self)
{
    const int idle = self->cpol ? GPIO_HIGH : GPIO_LOW;
    return {static_cast<int>(self->clk),
            static_cast<int>(self->mosi),
            static_cast<int>(self->miso),
            idle,
            idle == GPIO_HIGH ? GPIO_LOW : GPIO_HIGH,
            self->cpha != 0};
}

// The interpreter lock released for a transfer, and taken back between bytes
// at most once per SIGNAL_CHECK_NS of it, to run the handlers of signals that
// arrived meanwhile (so that Ctrl-C stops a long transfer).
class TransferRelease {
public:
    static constexpr int64_t SIGNAL_CHECK_NS = 100 * 1000 * 1000;

    TransferRelease() : saved_(PyEval_SaveThread()), next_check_ns_(monotonic_ns() + SIGNAL_CHECK_NS) {}
    ~TransferRelease() { PyEval_RestoreThread(saved_); }
    TransferRelease(const TransferRelease &) = delete;
    TransferRelease &operator=(const TransferRelease &) = delete;

    // Whether the transfer goes on: false once a handler raised (its
    // exception is set, for the caller to return once the lock is back).
    bool keep_going()
    {
        if (monotonic_ns() < next_check_ns_)
            return true;
        PyEval_RestoreThread(saved_);
        const int failed = PyErr_CheckSignals();
        saved_ = PyEval_SaveThread();
        next_check_ns_ = monotonic_ns() + SIGNAL_CHECK_NS;
        return failed == 0;
    }

private:
    PyThreadState *saved_;
    int64_t next_check_ns_;
};

// Clocks the `n` bytes of `out` onto the bus, most significant bit first,
// between two writes of the idle clock level.  With `in` non-null it also
// samples MISO once per bit and stores the byte received for each byte sent.
// Runs inside `release`, without the interpreter lock: it touches no
// interpreter object.  Between bytes it lets signal handlers run; when one
// raises, it stops after the byte in progress, the clock back at its idle
// level, and returns false.  The waits share one timing, which sets the
// thread's timer slack for the transfer and gives it back at the end.
bool clock_bytes(const Bus &bus, const unsigned char *out, size_t n, unsigned char *in, TransferRelease &release)
{
    GpioTiming timing;
    digitalWrite(bus.clk, bus.idle);
    bool whole = true;
    for (size_t i = 0; i < n && whole; ++i) {
        unsigned received = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const int level = (out[i] >> bit) & 1;
            if (!bus.cpha) {
                // Data is on MOSI before the leading edge; MISO is read
                // while the clock is active.
                digitalWrite(bus.mosi, level);
                digitalWrite(bus.clk, bus.active);
                gpio_delay(timing, HALF_PERIOD_US);
                if (in != nullptr && digitalRead(bus.miso))
                    received |= 1u << bit;
                digitalWrite(bus.clk, bus.idle);
                gpio_delay(timing, HALF_PERIOD_US);
            } else {
                // Data changes after the leading edge; MISO is read once the
                // clock is idle again.
                digitalWrite(bus.clk, bus.active);
                gpio_delay(timing, HALF_PERIOD_US);
                digitalWrite(bus.mosi, level);
                digitalWrite(bus.clk, bus.idle);
                gpio_delay(timing, HALF_PERIOD_US);
                if (in != nullptr && digitalRead(bus.miso))
                    received |= 1u << bit;
            }
        }
        if (in != nullptr)
            in[i] = static_cast<unsigned char>(received);
        whole = i + 1 == n || release.keep_going();
    }
    digitalWrite(bus.clk, bus.idle);
    return whole;
}

// A buffer from the interpreter's allocator, freed by its owner (with the
// interpreter lock held, as it is allocated).
class PyMemBuffer {
public:
    explicit PyMemBuffer(size_t size) : p_(static_cast<unsigned char *>(PyMem_Malloc(size))) {}
    PyMemBuffer(const PyMemBuffer &) = delete;
    PyMemBuffer &operator=(const PyMemBuffer &) = delete;
    ~PyMemBuffer() { PyMem_Free(p_); }
    unsigned char *get() const { return p_; }

private:
    unsigned char *p_;
};

// A pin number from an interpreter integer; an integer outside the signed
// 32-bit range gives -1, which the callers report as a negative pin.
int32_t pin_from_int(PyObject *value)
{
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
        return -1;
    return static_cast<int32_t>(v);
}

// A chip-select pin from a tuple item, by the interpreter's integer
// conversion (the same on every interpreter version: no float is truncated).
// Fails with the exception set when the item is no integer or does not fit
// 32 bits.
int pin_from_item(PyObject *item, int32_t *pin)
{
    PyObject *index = PyNumber_Index(item);
    if (index == nullptr)
        return 1;
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred())
        return 1;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "cs pin out of range");
        return 1;
    }
    *pin = static_cast<int32_t>(v);
    return 0;
}

// Whether the backend refused a set-up call on `pin`; if so, raises OSError
// with the refusal's errno value and a message naming the header pin, its
// line and the reason: "header pin 24 (GPIO8): line request refused: Device
// or resource busy".
bool pin_failed(int pin, const GpioPinStatus &status)
{
    if (status.ok())
        return false;
    const char *reason = std::strerror(status.os_error);
    PyObject *message =
        status.line >= 0 ? PyUnicode_FromFormat("header pin %d (GPIO%d): %s: %s", pin, status.line, status.what, reason)
                         : PyUnicode_FromFormat("header pin %d: %s: %s", pin, status.what, reason);
    // OSError(errno, message) is an instance of the subclass for the errno
    // value (PermissionError for EACCES), raised as that type.
    PyObject *error =
        message != nullptr ? PyObject_CallFunction(PyExc_OSError, "iN", status.os_error, message) : nullptr;
    if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
    return true;
}

void Qvsspi_clear_cs(Qvsspi *self)
{
    PyMem_Free(self->cs);
    self->cs = nullptr;
    self->cs_sz = 0;
}

// A chip-select array being filled.  Converting a tuple item runs Python
// code (`__index__`), which may re-run the initialiser or call `reset` on the
// same object, from this thread or another: the array is filled here and
// handed to the object only once every item has converted, so the object
// never holds a half-built pin list.
class CsPins {
public:
    CsPins() = default;
    CsPins(const CsPins &) = delete;
    CsPins &operator=(const CsPins &) = delete;
    ~CsPins() { PyMem_Free(pins_); }

    // Room for `n` pins; 1 with RuntimeError "PyMem_Malloc cs fail" set when
    // it cannot be had.
    int allocate(size_t n)
    {
        PyMem_Free(std::exchange(pins_, nullptr));
        size_ = 0;
        if (n <= UINT32_MAX)
            pins_ = static_cast<uint32_t *>(PyMem_Malloc(n * sizeof(uint32_t)));
        if (pins_ == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc cs fail");
            return 1;
        }
        size_ = n;
        return 0;
    }
    uint32_t &operator[](size_t i) { return pins_[i]; }
    uint32_t size() const { return static_cast<uint32_t>(size_); }
    uint32_t *release()
    {
        size_ = 0;
        return std::exchange(pins_, nullptr);
    }

private:
    uint32_t *pins_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// Installs a filled chip-select array, freeing any earlier one.
static void Qvsspi_init_cs(Qvsspi *self, CsPins &pins)
{
    Qvsspi_clear_cs(self);
    self->cs_sz = pins.size();
    self->cs = pins.release();
}

// Drives the first chip-select pin equal to `cs`; any other `cs` changes
// nothing.  1 with OSError set when the backend could not drive it.
static int Qvsspi_set_cs0(const Qvsspi *self, int cs, bool output)
{
    for (uint32_t i = 0; i < self->cs_sz; ++i) {
        if (static_cast<int64_t>(self->cs[i]) == cs)
            return pin_failed(cs, gpio_set_level(cs, output ? GPIO_HIGH : GPIO_LOW)) ? 1 : 0;
    }
    return 0;
}

// The MISO pin of the arguments (-1 for none), or 1 with the exception set.
// Runs no Python code: only integers are converted.
static int Qvsspi_parse_miso(PyObject *miso, int32_t *out)
{
    if (miso == nullptr || miso == Py_None) {
        *out = -1;
        return 0;
    }
    if (!PyLong_Check(miso)) {
        PyErr_SetString(PyExc_ValueError, "illegal miso type");
        return 1;
    }
    const int32_t pin = pin_from_int(miso);
    if (pin < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "negative miso pin %d", static_cast<int>(pin));
        return 1;
    }
    *out = pin;
    return 0;
}

// The chip-select pins of the arguments into `pins` (left empty for None),
// or 1 with the exception set.  Touches no object: tuple items may run
// Python code.
static int Qvsspi_parse_cs(PyObject *cs, CsPins *pins)
{
    if (cs == nullptr || cs == Py_None)
        return 0;
    if (PyLong_Check(cs)) {
        if (pins->allocate(1) != 0)
            return 1;
        const int32_t pin = pin_from_int(cs);
        if (pin < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "negative cs pin %d", static_cast<int>(pin));
            return 1;
        }
        (*pins)[0] = static_cast<uint32_t>(pin);
        return 0;
    }
    if (PyTuple_Check(cs)) {
        // The tuple cannot change, and the arguments keep it and its items
        // alive, whatever the items' conversions do.
        const Py_ssize_t n = PyTuple_GET_SIZE(cs);
        if (pins->allocate(static_cast<size_t>(n)) != 0)
            return 1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int32_t pin = 0;
            if (pin_from_item(PyTuple_GET_ITEM(cs, i), &pin) != 0)
                return 1;
            if (pin < 0) {
                PyErr_Format(PyExc_ValueError, "negative cs pin %d", static_cast<int>(pin));
                return 1;
            }
            (*pins)[static_cast<size_t>(i)] = static_cast<uint32_t>(pin);
        }
        return 0;
    }
    PyErr_SetString(PyExc_ValueError, "illegal cs type");
    return 1;
}

static PyObject *Qvsspi_new(PyTypeObject *type, PyObject *, PyObject *)
{
    Qvsspi *self = reinterpret_cast<Qvsspi *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->cpol = 0;
    self->cpha = 0;
    self->clk = 0;
    self->mosi = 0;
    self->miso = -1;
    self->cs_sz = 0;
    self->cs = nullptr;
    return reinterpret_cast<PyObject *>(self);
}

static void Qvsspi_dealloc(Qvsspi *self)
{
    PyMem_Free(self->cs);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// Configures every pin and drives it to its idle level; an output starts at
// that level.  Stops at the first pin the backend could not configure, with
// OSError set.
static int Qvsspi_reset0(const Qvsspi *self)
{
    const int clk = static_cast<int>(self->clk);
    const int mosi = static_cast<int>(self->mosi);
    if (pin_failed(clk, gpio_set_output(clk, self->cpol ? GPIO_HIGH : GPIO_LOW)) ||
        pin_failed(mosi, gpio_set_output(mosi, GPIO_LOW)))
        return 1;
    if (self->miso >= 0 && pin_failed(self->miso, gpio_set_input(self->miso, GPIO_PULL_NONE)))
        return 1;
    for (uint32_t i = 0; i < self->cs_sz; ++i) {
        const int cs = static_cast<int>(self->cs[i]);
        if (pin_failed(cs, gpio_set_output(cs, GPIO_HIGH)))
            return 1;
    }
    return 0;
}

static PyObject *Qvsspi_reset(Qvsspi *self, PyObject *)
{
    if (Qvsspi_reset0(self) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

static int Qvsspi_init(Qvsspi *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"clk", "mosi", "miso", "cs", "cpol", "cpha", nullptr};
    unsigned int clk = 0, mosi = 0;
    PyObject *miso = nullptr, *cs = nullptr;
    int cpol = 0, cpha = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "II|OOpp", const_cast<char **>(keywords), &clk, &mosi, &miso, &cs,
                                     &cpol, &cpha))
        return -1;
    // Everything is converted before the object changes, and the object then
    // changes without running Python code in between.
    int32_t miso_pin = -1;
    CsPins pins;
    const bool miso_fails = Qvsspi_parse_miso(miso, &miso_pin) != 0;
    const bool cs_fails = !miso_fails && Qvsspi_parse_cs(cs, &pins) != 0;
    self->cpol = cpol ? 1 : 0;
    self->cpha = cpha ? 1 : 0;
    self->clk = clk;
    self->mosi = mosi;
    if (miso_fails)
        return -1;
    self->miso = miso_pin;
    if (cs_fails) {
        Qvsspi_clear_cs(self);
        return -1;
    }
    Qvsspi_init_cs(self, pins);
    return Qvsspi_reset0(self) != 0 ? -1 : 0;
}

static PyObject *Qvsspi_set_cs(Qvsspi *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"cs", "output", nullptr};
    int cs = 0, output = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ip", const_cast<char **>(keywords), &cs, &output))
        return nullptr;
    if (Qvsspi_set_cs0(self, cs, output != 0) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The bytes object of a transfer's single argument, or null with the
// exception set.
static PyObject *transfer_data(PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"data", nullptr};
    PyObject *data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char **>(keywords), &data))
        return nullptr;
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_ValueError, "data not bytes");
        return nullptr;
    }
    return data;
}

static PyObject *Qvsspi_send_byte_transmit(Qvsspi *self, PyObject *args, PyObject *kwds)
{
    // `data` is borrowed from the arguments, which keep it alive for the call.
    PyObject *data = transfer_data(args, kwds);
    if (data == nullptr)
        return nullptr;
    const Bus bus = bus_of(self);
    const auto *out = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data));
    bool whole;
    {
        TransferRelease release;
        whole = clock_bytes(bus, out, n, nullptr, release);
    }
    if (!whole)
        return nullptr;  // a signal handler's exception
    Py_RETURN_NONE;
}

static PyObject *Qvsspi_send_byte_exchange(Qvsspi *self, PyObject *args, PyObject *kwds)
{
    if (self->miso < 0) {
        PyErr_SetString(PyExc_RuntimeError, "miso pin not set");
        return nullptr;
    }
    PyObject *data = transfer_data(args, kwds);
    if (data == nullptr)
        return nullptr;
    const Py_ssize_t n = PyBytes_GET_SIZE(data);
    // Everything the call needs is allocated before the bus is touched.  The
    // list holds zeros while the lock is released, so that no other thread
    // can come across it half built; the bytes received go to a plain buffer
    // and become its items once the lock is back.
    PyMemBuffer received(static_cast<size_t>(n));
    if (received.get() == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc fail");
        return nullptr;
    }
    PyObject *zero = PyLong_FromLong(0);
    if (zero == nullptr)
        return nullptr;
    PyObject *list = PyList_New(n);
    if (list == nullptr) {
        Py_DECREF(zero);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(zero);
        PyList_SET_ITEM(list, i, zero);
    }
    Py_DECREF(zero);

    const Bus bus = bus_of(self);
    const auto *out = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
    bool whole;
    {
        TransferRelease release;
        whole = clock_bytes(bus, out, static_cast<size_t>(n), received.get(), release);
    }
    if (!whole) {
        // A signal handler's exception; the bytes received so far go with
        // the list.
        Py_DECREF(list);
        return nullptr;
    }

    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *byte = PyLong_FromLong(received.get()[i]);
        if (byte == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, byte);  // steals `byte`, releases the zero
    }
    return list;
}

// clang-format off
#define QVSSPI_MEMBER(name, type, doc) \
    {const_cast<char *>(#name), type, offsetof(Qvsspi, name), READONLY, const_cast<char *>(doc)}
// clang-format on

static PyMemberDef Qvsspi_members[] = {
    QVSSPI_MEMBER(cpol, T_UINT, "polarity"),
    QVSSPI_MEMBER(cpha, T_UINT, "phase"),
    QVSSPI_MEMBER(clk, T_UINT, "clock pin"),
    QVSSPI_MEMBER(mosi, T_UINT, "mosi pin"),
    QVSSPI_MEMBER(miso, T_INT, "miso pin"),
    QVSSPI_MEMBER(cs_sz, T_UINT, "chip selection pins number"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef QVSSPI_MEMBER

// A method's documentation string is its qualified name, after a text
// signature "name(parameters)\n--\n\n" with the keywords of its parser: the
// interpreter gives the signature to inspect.signature and leaves it out of
// __doc__.  "$self, /" is the bound instance.
// clang-format off
#define QVSSPI_METHOD(name, signature, flags) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Qvsspi_##name)), flags, \
     #name signature "\n--\n\n" "Qvsspi." #name}
// clang-format on

static PyMethodDef Qvsspi_methods[] = {
    QVSSPI_METHOD(reset, "($self, /)", METH_NOARGS),
    QVSSPI_METHOD(set_cs, "($self, /, cs, output)", METH_VARARGS | METH_KEYWORDS),
    QVSSPI_METHOD(send_byte_transmit, "($self, /, data)", METH_VARARGS | METH_KEYWORDS),
    QVSSPI_METHOD(send_byte_exchange, "($self, /, data)", METH_VARARGS | METH_KEYWORDS),
    {nullptr, nullptr, 0, nullptr},
};

#undef QVSSPI_METHOD

PyTypeObject Qvsspi_Type{};

int Qvsspi_type_ready()
{
    PyTypeObject &t = Qvsspi_Type;
    if (type_is_ready(t))
        return 0;
    type_init_head(t, "qvsspi.Qvsspi");
    t.tp_basicsize = sizeof(Qvsspi);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    // The constructor's text signature, left out of __doc__ by the interpreter.
    t.tp_doc = "Qvsspi(clk, mosi, miso=None, cs=None, cpol=False, cpha=False)\n--\n\nQVS spi";
    t.tp_new = Qvsspi_new;
    t.tp_init = reinterpret_cast<initproc>(Qvsspi_init);
    t.tp_dealloc = reinterpret_cast<destructor>(Qvsspi_dealloc);
    t.tp_members = Qvsspi_members;
    t.tp_methods = Qvsspi_methods;
    return PyType_Ready(&t);
}
