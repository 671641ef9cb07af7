/*
 * Parses, resolves and checks the addresses a medium's socket needs, without opening any socket.
 * Text is tried as a numeric address first, then as an abbreviated dotted quad, then through
 * getaddrinfo. Each check answers a sentence, or "" when the value can work. join_problem combines
 * parse_numeric, is_multicast, is_source_specific, interface_index and ipv6_scope in a fixed
 * order, and the first failing check decides the message.
 */
#include "net/McastAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

bool McastAddress::parse_numeric(const std::string& text, sockaddr_storage* out) {
    // Cleared first so that every field but the family and the address (port, IPv6 scope id, flow
    // info) is zero in the result.
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

bool McastAddress::resolve(const std::string& text, int family, sockaddr_storage* out) {
    // A numeric text of the wrong family gives false at once, without the resolver: "::1" asked
    // for as AF_INET is refused, and *out then holds the IPv6 address.
    if (parse_numeric(text, out)) return family == AF_UNSPEC || out->ss_family == family;
    // The old resolver took an abbreviated dotted quad ("127.1") too.
    in_addr old{};
    // Reached only for text that inet_pton refused; skipped when only IPv6 is asked for.
    if ((family == AF_UNSPEC || family == AF_INET) && inet_aton(text.c_str(), &old) != 0) {
        std::memset(out, 0, sizeof *out);
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_addr = old;
        return true;
    }
    // The order decides between families: with AF_UNSPEC, a name that has both IPv4 and IPv6
    // addresses yields the IPv4 one.
    const int order[2] = {AF_INET, AF_INET6};
    for (int f : order) {
        if (family != AF_UNSPEC && family != f) continue;
        addrinfo hints{};
        hints.ai_family = f;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        // A failed lookup only moves on to the next family; of a successful one, only the first
        // result is used.
        if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) continue;
        std::memset(out, 0, sizeof *out);
        // The copy is bounded by the storage size, and the bytes past the copied address stay
        // zero.
        std::memcpy(out, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof *out));
        freeaddrinfo(res);
        return true;
    }
    return false;
}

bool McastAddress::is_multicast(const sockaddr_storage& a) {
    // s_addr is in network order, so ntohl comes before IN_MULTICAST tests the high bits.
    if (a.ss_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr));
    if (a.ss_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
    return false;
}

bool McastAddress::is_source_specific(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 232;
    if (a.ss_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr.s6_addr;
        // ff3x::/32 byte by byte: byte 0 is ff, the high nibble of byte 1 is 3, its low nibble
        // (the scope) is left free, and bytes 2 and 3 are zero.
        return b[0] == 0xFF && (b[1] >> 4) == 3 && b[2] == 0 && b[3] == 0;
    }
    return false;
}

std::string McastAddress::ipv6_scope_name(int scope) {
    switch (scope) {
    case 1: return "interface-local";
    case 2: return "link";
    case 4: return "admin";
    case 5: return "site";
    case 8: return "organisation";
    case 14: return "global";
    // Unnamed scope values are shown by number, e.g. 3 gives "scope 3".
    default: return "scope " + std::to_string(scope);
    }
}

int McastAddress::ipv6_scope_for_ttl(int ttl) {
    // TTLs of 0 or below also map to 2; e.g. TTL 32 falls in the third range and gives 8.
    if (ttl <= 1) return 2;    // host: nothing beyond the link
    if (ttl <= 15) return 5;   // site
    if (ttl <= 47) return 8;   // region: the organisation
    return 14;                 // continent, world
}

std::string McastAddress::ipv6_group_problem(const std::string& text) {
    in6_addr a{};
    // IPv4 text fails here too, while a unicast IPv6 address passes on to the next check and
    // answers "".
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return "it is not an IPv6 address";
    if (!IN6_IS_ADDR_MULTICAST(&a)) return "";
    const int scope = ipv6_scope(a);
    // Only 0 and 15 are refused; other unnamed scopes such as 3 are accepted.
    if (scope == 0 || scope == 15) return "its scope field " + std::to_string(scope) + " is reserved";
    bool empty_id = true;
    // Bytes 2 to 15 are the group identifier: ff02:: has all of them zero and is refused.
    for (int i = 2; i < 16; ++i)
        if (a.s6_addr[i] != 0) empty_id = false;
    if (empty_id) return "it has no group identifier";
    return "";
}

std::vector<std::string> McastAddress::split_sources(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The appended blank flushes the last word; runs of separators add no empty entries, so "a,,
    // b" gives {"a", "b"}.
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

unsigned McastAddress::interface_index(const std::string& name) {
    // An empty name and a name too long for an interface name both give 0, the same answer as an
    // unknown interface.
    if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
    return if_nametoindex(name.c_str());
}

std::string McastAddress::join_problem(const sockaddr_storage& group, const McastJoin& join) {
    // The text stays "?" for a group that is neither IPv4 nor IPv6.
    char text[INET6_ADDRSTRLEN] = "?";
    if (group.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(group).sin_addr, text, sizeof text);
    else if (group.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(group).sin6_addr, text, sizeof text);
    const std::string name = text;
    const bool v6 = group.ss_family == AF_INET6;
    // The interface is checked first, then the count of sources, then each source, then the kind
    // of group.
    if (!join.iface.empty() && interface_index(join.iface) == 0)
        return "there is no network interface \"" + join.iface + "\"";
    if (join.sources.size() > kMaxSources)
        return "at most " + std::to_string(kMaxSources) + " sources can be named, not " +
               std::to_string(join.sources.size());
    for (const std::string& s : join.sources) {
        sockaddr_storage a{};
        // Sources must be numeric: host names are not resolved here.
        if (!parse_numeric(s, &a)) return "the source \"" + s + "\" is not an IP address";
        if (a.ss_family != group.ss_family)
            return "the source " + s + " is not an " + (v6 ? "IPv6" : "IPv4") + " address like the group " + name;
        if (is_multicast(a)) return "the source " + s + " is a multicast address";
    }
    // A unicast group is accepted only without sources.
    if (!is_multicast(group)) {
        if (!join.sources.empty()) return "sources can only be named for a multicast group, not for " + name;
        return "";
    }
    if (is_source_specific(group) && join.sources.empty())
        return name + " is a source-specific group (" + (v6 ? "ff3x::/32" : "232.0.0.0/8") +
               "): name the source to receive from";
    if (v6 && join.iface.empty()) {
        const int scope = ipv6_scope(reinterpret_cast<const sockaddr_in6&>(group).sin6_addr);
        // Scope 2 or below, i.e. link and interface-local, and also the reserved 0, needs an
        // interface to choose the link.
        if (scope <= 2)
            return name + " has " + ipv6_scope_name(scope) + " scope: name the network interface to join on";
    }
    return "";
}
