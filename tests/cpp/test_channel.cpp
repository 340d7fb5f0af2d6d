// The channel set.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "core/channel.h"
#include "py_helpers.h"

static std::vector<uint32_t> elements(const IntSet &s)
{
    return std::vector<uint32_t>(s.storage, s.storage + s.size);
}

TEST(IntSet, KeepsFirstInsertionOrderAndGrowsByFour)
{
    IntSet s;
    int_set_init(&s);
    EXPECT_EQ(int_set_add(&s, 3), 1);
    EXPECT_EQ(s.capacity, 4u);
    EXPECT_EQ(int_set_add(&s, 1), 1);
    EXPECT_EQ(int_set_add(&s, 3), 0);
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(int_set_add(&s, 2), 1);
    EXPECT_EQ(elements(s), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(int_set_indexof(&s, 3), 0);
    EXPECT_EQ(int_set_indexof(&s, 9), -1);
    EXPECT_EQ(int_set_contain(&s, 2), 1);
    EXPECT_EQ(int_set_del(&s, 1), 1);
    EXPECT_EQ(elements(s), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(int_set_del(&s, 1), 0);
    EXPECT_EQ(s.capacity, 4u);
    for (uint32_t v = 10; v < 13; v++)
        int_set_add(&s, v);
    EXPECT_EQ(s.capacity, 8u);
    int_set_clear(&s);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.storage, nullptr);
    EXPECT_EQ(int_set_add(&s, 5), 1);
    int_set_clear(&s);
    int_set_clear(nullptr);
    int_set_free(nullptr);
}

TEST(IntSet, NullSetRaises)
{
    EXPECT_EQ(int_set_indexof(nullptr, 1), -1);
    EXPECT_EQ(take_error(), "RuntimeError: NULL");
    EXPECT_EQ(int_set_add(nullptr, 1), 0);
    EXPECT_EQ(take_error(), "RuntimeError: NULL");
    EXPECT_EQ(int_set_del(nullptr, 1), 0);
    EXPECT_EQ(take_error(), "RuntimeError: NULL");
    EXPECT_EQ(int_set_contain(nullptr, 1), 0);
    EXPECT_EQ(take_error(), "RuntimeError: NULL");
    EXPECT_EQ(int_set_extend(nullptr), 0);
    EXPECT_EQ(take_error(), "RuntimeError: NULL");
}

TEST(IntSet, AddListFromIterables)
{
    struct Case {
        const char *expr;
        int result;
        std::vector<uint32_t> elements;
        const char *error_type;
    } cases[] = {
        {"[5, -1, 5, 0]", 1, {5, 0}, ""}, {"(4, 'x', 7)", 0, {4}, "TypeError"},
        {"[1.5]", 0, {}, "TypeError"},    {"[2**40]", 0, {}, "OverflowError"},
        {"3", 0, {}, "TypeError"},        {"iter(range(3))", 1, {0, 1, 2}, ""},
    };
    for (const auto &c : cases) {
        PyObject *obj = PyRun_String(c.expr, Py_eval_input, PyEval_GetBuiltins(), nullptr);
        ASSERT_NE(obj, nullptr) << c.expr;
        IntSet *s = int_set_new();
        EXPECT_EQ(int_set_add_list(s, obj), c.result) << c.expr;
        std::string err = take_error();
        EXPECT_EQ(err.substr(0, err.find(':')), c.error_type) << c.expr;
        EXPECT_EQ(elements(*s), c.elements) << c.expr;
        int_set_free(s);
        Py_DECREF(obj);
    }
}

namespace {

// What adding the items of an iterable must give: the set's values, then
// each non-negative item not yet present, in order, up to the first item
// that cannot be read (whose exception ends the addition).
const char *const ADD_LIST_MODEL = R"(
import operator

def add_list_model(before, items):
    out, seen = list(before), set(before)
    try:
        for item in items:
            v = operator.index(item)
            if not -2 ** 31 <= v < 2 ** 31:
                raise OverflowError
            if v >= 0 and v not in seen:
                seen.add(v)
                out.append(v)
    except Exception as e:
        return out, type(e).__name__
    return out, ""
)";

struct Expected {
    std::vector<uint32_t> elements;
    std::string error_type;
};

PyObject *evaluate(const char *expr)
{
    PyObject *obj = PyRun_String(expr, Py_eval_input, PyEval_GetBuiltins(), nullptr);
    EXPECT_NE(obj, nullptr) << expr << ": " << take_error();
    return obj;
}

// The model's outcome for the items of `expr` (evaluated afresh, as a
// generator can be run once only) added to a set holding `before`.
Expected add_list_model(const std::vector<uint32_t> &before, const char *expr)
{
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *defined = PyRun_String(ADD_LIST_MODEL, Py_file_input, globals, globals);
    EXPECT_NE(defined, nullptr) << take_error();
    Py_XDECREF(defined);
    PyObject *list = PyList_New(0);
    for (uint32_t v : before) {
        PyObject *item = PyLong_FromUnsignedLong(v);
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    PyObject *items = evaluate(expr);
    PyObject *result = PyObject_CallFunction(PyDict_GetItemString(globals, "add_list_model"), "OO", list, items);
    EXPECT_NE(result, nullptr) << take_error();
    Expected expected;
    PyObject *out = PyTuple_GET_ITEM(result, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out); i++)
        expected.elements.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(PyList_GET_ITEM(out, i))));
    expected.error_type = PyUnicode_AsUTF8(PyTuple_GET_ITEM(result, 1));
    Py_DECREF(result);
    Py_DECREF(items);
    Py_DECREF(list);
    Py_DECREF(globals);
    return expected;
}

std::string error_type()
{
    std::string err = take_error();
    return err.substr(0, err.find(':'));
}

}  // namespace

TEST(IntSet, AddListMatchesTheModel)
{
    struct Case {
        std::vector<uint32_t> before;
        const char *expr;
    } cases[] = {
        {{}, "[5, -1, 5, 0]"},
        {{7, 3}, "[3, 9, 7, 1, 9, 3]"},  // values already present
        {{}, "[i % 7 - 2 for i in range(60)]"},
        {{}, "[4, 2, 4, 'x', 7, 8]"},  // stops at the text; 7 is not added
        {{1}, "[2, 2 ** 40, 3]"},
        {{}, "(1 // (3 - i) for i in range(6))"},  // the iterator itself fails
        {{}, "[2 ** 31 - 1, -2 ** 31, 0, 2 ** 31 - 1]"},
        {{9}, "iter([])"},
        {{49999, 7}, "[i * 7919 % 50000 for i in range(100000)]"},  // 50000 values, each twice
        {{}, "list(range(100000, 0, -3)) + list(range(0, 100000, 2)) + [None, 1]"},
    };
    for (const auto &c : cases) {
        const Expected expected = add_list_model(c.before, c.expr);
        IntSet s;
        int_set_init(&s);
        for (uint32_t v : c.before)
            int_set_add(&s, v);
        const uint32_t capacity_before = s.capacity;
        PyObject *items = evaluate(c.expr);
        ASSERT_NE(items, nullptr);
        EXPECT_EQ(int_set_add_list(&s, items), expected.error_type.empty() ? 1 : 0) << c.expr;
        EXPECT_EQ(error_type(), expected.error_type) << c.expr;
        EXPECT_TRUE(elements(s) == expected.elements) << c.expr;
        // The capacity that adding the values one by one leaves.
        EXPECT_EQ(s.capacity, std::max(capacity_before, (s.size + 3) / 4 * 4)) << c.expr;
        Py_DECREF(items);
        int_set_clear(&s);
    }
}

namespace {

// The raw allocator with its n-th allocation failing.
struct FailingRaw {
    PyMemAllocatorEx original;
    long countdown;

    static bool fail(void *ctx) { return static_cast<FailingRaw *>(ctx)->countdown-- == 0; }
    static void *malloc(void *ctx, size_t size)
    {
        auto *self = static_cast<FailingRaw *>(ctx);
        return fail(ctx) ? nullptr : self->original.malloc(self->original.ctx, size);
    }
    static void *calloc(void *ctx, size_t n, size_t size)
    {
        auto *self = static_cast<FailingRaw *>(ctx);
        return fail(ctx) ? nullptr : self->original.calloc(self->original.ctx, n, size);
    }
    static void *realloc(void *ctx, void *p, size_t size)
    {
        auto *self = static_cast<FailingRaw *>(ctx);
        return fail(ctx) ? nullptr : self->original.realloc(self->original.ctx, p, size);
    }
    static void free(void *ctx, void *p)
    {
        auto *self = static_cast<FailingRaw *>(ctx);
        self->original.free(self->original.ctx, p);
    }
};

}  // namespace

TEST(IntSet, AddListWithAnAllocationFailing)
{
    // Whichever allocation fails, the set holds the model's values or a
    // first part of them, and only a failed growth of the set itself fails
    // the call: the lookup table and the larger steps of growth are given up.
    const char *expr = "[i * 31 % 200 - 5 for i in range(1000)]";
    const Expected expected = add_list_model({7, 3}, expr);
    PyObject *items = evaluate(expr);
    ASSERT_NE(items, nullptr);
    long allocations = -1;  // made by an addition without failures
    int succeeded = 0, failed = 0;
    for (long n = -1; n < 0 || n < allocations; n++) {
        IntSet s;
        int_set_init(&s);
        int_set_add(&s, 7);
        int_set_add(&s, 3);
        FailingRaw failing;
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &failing.original);
        failing.countdown = n < 0 ? LONG_MAX : n;
        PyMemAllocatorEx hook = {&failing, FailingRaw::malloc, FailingRaw::calloc, FailingRaw::realloc,
                                 FailingRaw::free};
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &hook);
        const int result = int_set_add_list(&s, items);
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &failing.original);
        if (n < 0)
            allocations = LONG_MAX - failing.countdown;
        const std::string error = take_error();
        if (result == 1) {
            EXPECT_EQ(error, "") << n;
            EXPECT_TRUE(elements(s) == expected.elements) << n;
            succeeded++;
        } else {
            EXPECT_EQ(error, "ValueError: PyMem_Malloc fail") << n;
            const std::vector<uint32_t> got = elements(s);
            ASSERT_LE(got.size(), expected.elements.size()) << n;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.elements.begin())) << n;
            failed++;
        }
        int_set_clear(&s);
    }
    EXPECT_GT(allocations, 3);
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 1);
    Py_DECREF(items);
}

TEST(IntSet, ListInOrder)
{
    IntSet s;
    int_set_init(&s);
    PyObject *empty = int_set_list(&s);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(PyList_GET_SIZE(empty), 0);
    Py_DECREF(empty);
    int_set_add(&s, 4000000000u);
    int_set_add(&s, 1);
    PyObject *list = int_set_list(&s);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(PyLong_AsUnsignedLong(PyList_GET_ITEM(list, 0)), 4000000000u);
    EXPECT_EQ(PyLong_AsUnsignedLong(PyList_GET_ITEM(list, 1)), 1u);
    Py_DECREF(list);
    int_set_clear(&s);
}
