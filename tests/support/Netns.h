#pragma once
// The private test network namespace: socket tests run only inside it.

#include <gtest/gtest.h>

namespace testing_support {

// True when this process runs in a network namespace that has only the
// loopback interface, the only place where tests may open sockets.
bool in_private_netns();

}  // namespace testing_support

// Skips a socket test outside the private test namespace, saying why.
#define KIV_REQUIRE_PRIVATE_NETNS()                                                                \
    do {                                                                                           \
        if (!::testing_support::in_private_netns())                                                \
            GTEST_SKIP() << "not opening sockets outside the private test network namespace; "    \
                            "run the tests through tools/netns-run (make test)";                    \
    } while (0)
