// Entry point of the test programs of the event-loop layers (loop, net): the
// notifier without an interpreter and without the toolkit.
#include <gtest/gtest.h>
#include <tcl.h>

#include "loop/EpollNotifier.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    loop::install_notifier();
    Tcl_FindExecutable(argv[0]);
    return RUN_ALL_TESTS();
}
