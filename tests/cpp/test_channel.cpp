// The channel set.
#include <gtest/gtest.h>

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
