// Entry point of the test programs of the layers below the interpreter: no
// interpreter, no event loop.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
