// GoogleTest entry: runs the inner functions of the modules inside an
// embedded interpreter, holding its lock as the modules' entry points do.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    int result = RUN_ALL_TESTS();
    if (Py_FinalizeEx() < 0)
        result = 1;
    return result;
}
