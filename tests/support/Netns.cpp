#include <net/if.h>

#include <cstring>
#include <initializer_list>

#include "tests/support/Netns.h"

namespace testing_support {

namespace {

// The interfaces of this process's own namespace: 1 when it has loopback
// and nothing but the names in `extra` (each at most once).
bool only_these_interfaces(std::initializer_list<const char*> extra, bool need_extra) {
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) return false;
    bool have_lo = false;
    size_t extra_seen = 0;
    bool other = false;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        if (std::strcmp(i->if_name, "lo") == 0) {
            have_lo = true;
            continue;
        }
        bool known = false;
        for (const char* name : extra)
            if (std::strcmp(i->if_name, name) == 0) known = true;
        if (known)
            ++extra_seen;
        else
            other = true;
    }
    if_freenameindex(list);
    if (!have_lo || other) return false;
    return need_extra ? extra_seen == extra.size() : (extra_seen == 0 || extra_seen == extra.size());
}

}  // namespace

bool in_private_netns() {
    // Loopback alone, or loopback and the veth pair that tools/netns-run
    // creates inside its namespace (both ends there: nothing leaves it).
    return only_these_interfaces({"v0", "v1"}, false);
}

bool has_test_veth() { return only_these_interfaces({"v0", "v1"}, true); }

}  // namespace testing_support
