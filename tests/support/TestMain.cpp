// Entry point of the engine tests: one interpreter (the wrapper's singleton,
// without the toolkit) for the whole test process.
#include <gtest/gtest.h>

#include "loop/EpollNotifier.h"
#include "script/KivTcl.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    loop::install_notifier();
    Tcl_FindExecutable(argv[0]);
    KivTcl* tcl = KivTcl::init("kiv");
    if (Tcl_Init(tcl->interp()) != TCL_OK) {
        fprintf(stderr, "Tcl_Init: %s\n", Tcl_GetStringResult(tcl->interp()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
