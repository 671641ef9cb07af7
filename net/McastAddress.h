#pragma once
// Addresses of a medium's socket, without any socket: parsing and checking
// a group (IPv4 or IPv6), the source addresses of a source-specific join,
// the network interface to join and send on, and the IPv6 scope that
// stands for a TTL scope. Each check returns "" when the value can work,
// else a sentence saying why not, for the messages of the socket, the
// session reader and the editors.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// What a medium names beyond its group, port and TTL: the senders it
// records (a source-specific join; empty for any source) and the network
// interface to join and send on (empty for the system's choice).
struct McastJoin {
    std::vector<std::string> sources;
    std::string iface;
};

class McastAddress {
public:
    // The largest number of sources one medium may name (each is a join
    // the kernel keeps per socket; its default limit is 10 per group).
    static constexpr size_t kMaxSources = 10;

    // A numeric address (dotted quad or IPv6 text) as a socket address;
    // false when the text is neither.
    static bool parse_numeric(const std::string& text, sockaddr_storage* out);
    // A numeric address or a host name (getaddrinfo; IPv4 first, as
    // before IPv6 groups existed). `family` AF_INET or AF_INET6 asks for
    // that family only, AF_UNSPEC for either. False when nothing is found.
    static bool resolve(const std::string& text, int family, sockaddr_storage* out);

    static bool is_multicast(const sockaddr_storage& a);
    // 232.0.0.0/8 and ff3x::/32: groups whose senders a receiver names.
    static bool is_source_specific(const sockaddr_storage& a);
    // The scope field (0..15) of an IPv6 multicast address.
    static int ipv6_scope(const in6_addr& a) { return a.s6_addr[1] & 0x0F; }
    // The name of an IPv6 scope field: "link", "site", ...
    static std::string ipv6_scope_name(int scope);
    // The IPv6 scope that a TTL stands for, as the TTL scopes of the
    // session editor map: host and link 2, site 5, region 8, beyond 14.
    static int ipv6_scope_for_ttl(int ttl);

    // Why an IPv6 text cannot be a medium's address ("" when it can): it
    // must be an IPv6 address; a multicast one needs a valid scope and a
    // group identifier.
    static std::string ipv6_group_problem(const std::string& text);

    // The source list of a medium as written in a session file: addresses
    // separated by blanks or commas.
    static std::vector<std::string> split_sources(const std::string& text);

    // The index of a network interface by name, 0 when there is none.
    static unsigned interface_index(const std::string& name);

    // Why a join cannot work ("" when it can): the sources must be
    // addresses of the group's family, a source-specific group needs at
    // least one, a link-local IPv6 group needs an interface, and a named
    // interface must exist.
    static std::string join_problem(const sockaddr_storage& group, const McastJoin& join);
};
