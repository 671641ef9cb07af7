/*
 * Checks the address rules that MCSocket and McastAddress share. The tests cover which texts
 * set_ipaddr accepts and what it prints to stderr when it refuses one. They cover which
 * combinations of group, source and interface join_problem rejects, and with what sentence. They
 * also check the smaller helpers: source-specific ranges, TTL-to-scope mapping, scope names,
 * source-list splitting, interface lookup and name resolution. The table-driven tests run each row
 * on its own and tag each expectation with the address, so a failing row names itself.
 */
#include "net/McastAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "net/MCSocket.h"

namespace {

// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value. A
// failed parse is reported with its text, and the test goes on with whatever the address holds.
sockaddr_storage addr(const char* text) {
    sockaddr_storage a{};
    EXPECT_TRUE(McastAddress::parse_numeric(text, &a)) << text;
    return a;
}

// Each row gives the text passed to set_ipaddr, the expected return (1 accepted, -1 refused),
// whether the socket then reports multicast, and the exact stderr text. Unicast IPv6 such as
// fd00::1 and ::1 is accepted but is not multicast. ff00 and ff0f are refused for the reserved
// scope values 0 and 15.
TEST(McastAddressTest, IPv6AddressesGetClearMessagesAndIPv4OnesKeepTheirs) {
    struct Case {
        const char* address;
        int result;
        bool multicast;
        const char* message;
    } const cases[] = {
        {"ff05::1:3", 1, true, ""},
        {"ff0e::1234", 1, true, ""},
        {"ff35::8000:1", 1, true, ""},
        {"fd00::1", 1, false, ""},
        {"::1", 1, false, ""},
        {"ff00::1", -1, false,
         "MCSocket:set_ipaddr(): ff00::1 is not a valid IPv6 address (because its scope field 0 is reserved)\n"},
        {"ff0f::1", -1, false,
         "MCSocket:set_ipaddr(): ff0f::1 is not a valid IPv6 address (because its scope field 15 is reserved)\n"},
        {"ff05::", -1, false,
         "MCSocket:set_ipaddr(): ff05:: is not a valid IPv6 address (because it has no group identifier)\n"},
        {"ff05::g1", -1, false,
         "MCSocket:set_ipaddr(): ff05::g1 is not a valid IPv6 address (because it is not an IPv6 address)\n"},
        {"2001:db8::1:::", -1, false,
         "MCSocket:set_ipaddr(): 2001:db8::1::: is not a valid IPv6 address (because it is not an IPv6 "
         "address)\n"},
        // The IPv4 texts stay as they always were.
        {"224.0.0.5", -1, false,
         "MCSocket:set_ipaddr(): 224.0.0.5 is not a valid multicast address (because 0+0==0)\n"},
        {"239.1.2.3", 1, true, ""},
    };
    for (const Case& c : cases) {
        // A fresh socket for each row, so a refused address is checked against the socket's
        // starting address and not one left by an earlier row.
        MCSocket s;
        ::testing::internal::CaptureStderr();
        const int rc = s.set_ipaddr(c.address);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result) << c.address;
        EXPECT_EQ(s.is_multicast(), c.multicast) << c.address;
        EXPECT_EQ(err, c.message) << c.address;
        EXPECT_EQ(s.get_ipaddr(), c.result == 1 ? c.address : "224.2.2.2") << c.address;
    }
}

// join_problem returns an empty string when the join can be made, and otherwise one sentence
// naming the problem. Rows cover source-specific groups (232/8, ff3x) with no source, and
// link-scope ff02 with no interface. They also cover unknown or over-long interface names, a
// source whose family differs from the group's, unparseable or multicast sources, sources named
// for a non-multicast address, and 11 sources against the limit of 10.
TEST(McastAddressTest, JoinChecksNameWhatIsMissingOrWrong) {
    struct Case {
        const char* group;
        std::vector<std::string> sources;
        const char* iface;
        const char* problem;
    } const cases[] = {
        {"239.1.2.3", {}, "", ""},
        {"239.1.2.3", {"127.0.0.2"}, "lo", ""},
        {"232.1.2.3", {"127.0.0.2", "127.0.0.3"}, "", ""},
        {"232.1.2.3", {}, "", "232.1.2.3 is a source-specific group (232.0.0.0/8): name the source to receive from"},
        {"ff35::8000:1", {}, "lo", "ff35::8000:1 is a source-specific group (ff3x::/32): name the source to receive from"},
        {"ff35::8000:1", {"fd00::1"}, "lo", ""},
        {"ff3e::8000:1", {"fd00::1"}, "", ""},
        {"ff05::1", {}, "", ""},
        {"ff02::1:5", {}, "", "ff02::1:5 has link scope: name the network interface to join on"},
        {"ff02::1:5", {}, "lo", ""},
        {"239.1.2.3", {}, "nosuch0", "there is no network interface \"nosuch0\""},
        {"239.1.2.3", {}, "an-interface-name-far-too-long", "there is no network interface \"an-interface-name-far-too-long\""},
        {"239.1.2.3", {"fd00::1"}, "", "the source fd00::1 is not an IPv4 address like the group 239.1.2.3"},
        {"ff05::1", {"127.0.0.1"}, "", "the source 127.0.0.1 is not an IPv6 address like the group ff05::1"},
        {"239.1.2.3", {"somehost"}, "", "the source \"somehost\" is not an IP address"},
        {"239.1.2.3", {"239.9.9.9"}, "", "the source 239.9.9.9 is a multicast address"},
        {"127.0.0.1", {"127.0.0.2"}, "", "sources can only be named for a multicast group, not for 127.0.0.1"},
        {"239.1.2.3",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9",
          "10.0.0.10", "10.0.0.11"},
         "",
         "at most 10 sources can be named, not 11"},
    };
    for (const Case& c : cases) {
        // An empty interface name means no interface is named, which is why the link-scope ff02
        // row without lo is refused.
        McastJoin j{c.sources, c.iface};
        EXPECT_EQ(McastAddress::join_problem(addr(c.group), j), c.problem) << c.group << " " << c.iface;
    }
}

TEST(McastAddressTest, ScopesAndSourceListsAndNames) {
    EXPECT_TRUE(McastAddress::is_source_specific(addr("232.0.0.1")));
    EXPECT_TRUE(McastAddress::is_source_specific(addr("232.255.255.255")));
    EXPECT_FALSE(McastAddress::is_source_specific(addr("233.0.0.1")));
    // For IPv6, ff3e::1 counts as source-specific. The unicast-prefix-based form, a transient ff1e
    // group and a unicast address do not.
    EXPECT_TRUE(McastAddress::is_source_specific(addr("ff3e::1")));
    EXPECT_FALSE(McastAddress::is_source_specific(addr("ff3e:30:2001:db8::1")));  // unicast-prefix based
    EXPECT_FALSE(McastAddress::is_source_specific(addr("ff1e::1")));
    EXPECT_FALSE(McastAddress::is_source_specific(addr("fd00::1")));

    // TTL scopes of the editor onto IPv6 scopes: host, site, region, continent, world.
    EXPECT_EQ(McastAddress::ipv6_scope_for_ttl(0), 2);
    // TTL 0 maps to scope 2, 15 to 5 and 47 to 8, and both 63 and 127 map to 14.
    EXPECT_EQ(McastAddress::ipv6_scope_for_ttl(15), 5);
    EXPECT_EQ(McastAddress::ipv6_scope_for_ttl(47), 8);
    EXPECT_EQ(McastAddress::ipv6_scope_for_ttl(63), 14);
    EXPECT_EQ(McastAddress::ipv6_scope_for_ttl(127), 14);
    // ipv6_scope reads the scope from the address itself, so ff08::1 gives 8, which is named
    // organisation; 14 is named global.
    in6_addr a{};
    inet_pton(AF_INET6, "ff08::1", &a);
    EXPECT_EQ(McastAddress::ipv6_scope(a), 8);
    EXPECT_EQ(McastAddress::ipv6_scope_name(8), "organisation");
    EXPECT_EQ(McastAddress::ipv6_scope_name(14), "global");

    // Commas, spaces and tabs all separate sources. Leading and trailing separators give no empty
    // entries, and empty input gives an empty list.
    EXPECT_EQ(McastAddress::split_sources(" 10.0.0.1, 10.0.0.2\t10.0.0.3 ,"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_TRUE(McastAddress::split_sources("").empty());

    // An index of 0 means no such interface. Loopback lo has a nonzero index, while the empty name
    // and nosuch0 both give 0.
    EXPECT_NE(McastAddress::interface_index("lo"), 0u);
    EXPECT_EQ(McastAddress::interface_index(""), 0u);
    EXPECT_EQ(McastAddress::interface_index("nosuch0"), 0u);

    // With AF_UNSPEC, localhost resolves to IPv4 first. An IPv6 literal resolves to AF_INET6
    // unless the family is restricted to AF_INET. A name under .invalid never resolves.
    sockaddr_storage out{};
    EXPECT_TRUE(McastAddress::resolve("localhost", AF_UNSPEC, &out));
    EXPECT_EQ(out.ss_family, AF_INET);  // IPv4 first, as before
    EXPECT_TRUE(McastAddress::resolve("ff05::2", AF_UNSPEC, &out));
    EXPECT_EQ(out.ss_family, AF_INET6);
    EXPECT_FALSE(McastAddress::resolve("ff05::2", AF_INET, &out));
    EXPECT_FALSE(McastAddress::resolve("no-such-host.invalid", AF_UNSPEC, &out));
}

}  // namespace
