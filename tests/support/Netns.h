#pragma once
// The private test network namespace: socket tests run only inside it.

#include <gtest/gtest.h>

namespace testing_support {

// True when this process runs in a network namespace that has only the
// loopback interface (and the runner's veth pair v0/v1, whose two ends are
// both inside it), the only place where tests may open sockets.
bool in_private_netns();

// True when the namespace has the veth pair v0/v1 that IPv6 multicast
// tests send over (tools/netns-run creates it unless told not to).
bool has_test_veth();

}  // namespace testing_support

// Skips a socket test outside the private test namespace, saying why.
#define KIV_REQUIRE_PRIVATE_NETNS()                                                                \
    do {                                                                                           \
        if (!::testing_support::in_private_netns())                                                \
            GTEST_SKIP() << "not opening sockets outside the private test network namespace; "    \
                            "run the tests through tools/netns-run (make test)";                    \
    } while (0)
