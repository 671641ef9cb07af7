#include <net/if.h>

#include <cstring>

#include "tests/support/Netns.h"

namespace testing_support {

bool in_private_netns() {
    // Asks the kernel for the interfaces of this process's own namespace.
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) return false;
    int count = 0;
    bool only_lo = true;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        ++count;
        if (std::strcmp(i->if_name, "lo") != 0) only_lo = false;
    }
    if_freenameindex(list);
    return only_lo && count == 1;
}

}  // namespace testing_support
