#pragma once
// One UDP endpoint of a medium: a multicast group (or unicast host) and a
// port, with a receiving socket bound to the port that has joined the group
// and a sending socket connected to the group and port.
//
// The group may be IPv4 or IPv6 (the TTL is then the hop limit). A medium
// may name the senders it records (a source-specific join: datagrams from
// other senders to the same group and port are not delivered) and the
// network interface to join and send on (McastJoin, net/McastAddress.h).
//
// `open` proves that both sockets can be created and closes them again; each
// side is then created lazily when first needed (the receiving side when a
// read handler is activated or a datagram is received, the sending side at
// the first send). Readiness is reported through the event loop's file
// handlers to the virtual `handle`.

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/McastAddress.h"
#include "net/ReceiveBatch.h"

#include "loop/FileHandler.h"
#include "loop/Timer.h"

enum eventtype { READ = 0, WRITE = 1, EXCEPTION = 2 };
enum mcs_state { MCS_CLOSED = 0, MCS_OPEN = 1 };
// What the socket's operations answer (those that answer a byte count give
// it instead of MCS_OK).
enum mcs_rc : int { MCS_OK = 1, MCS_FAILED = -1 };

class MCSocket {
public:
    MCSocket();
    virtual ~MCSocket();
    MCSocket(const MCSocket&) = delete;
    MCSocket& operator=(const MCSocket&) = delete;

    int set_ipaddr(const std::string& address);
    int set_port(int port);
    int set_ttl(uint8_t ttl);
    int set_loop(uint8_t loop);
    int set_reuse(int reuse);
    // Sources and interface of the next joins; an open socket is reopened.
    int set_join(const McastJoin& join);

    int open(const std::string& address, int port, uint8_t ttl, uint8_t loop, int reuse, const McastJoin& join);
    int open(const std::string& address, int port, uint8_t ttl, uint8_t loop, int reuse);
    int open(const std::string& address, int port, uint8_t ttl, uint8_t loop);
    int open(const std::string& address, int port, uint8_t ttl);
    int open(const std::string& address, int port);
    int open(const std::string& address);
    int open();
    int reopen();
    int close();
    int close_read();
    int close_write();
    int open_read();
    int open_write();

    int mcs_send(const char* buffer, int length);
    // Reads one datagram into `buffer` of `length` bytes (the rest of a
    // longer one is lost): the bytes read, or -1.
    int mcs_recv(char* buffer, int length, sockaddr_in* from);
    // Reads one datagram without waiting: its full length, which exceeds
    // `length` when it was cut to fit, or -1 when nothing is waiting.
    // Updates kernel_drops(). The datagrams waiting are taken from the
    // kernel up to a batch at a time (ReceiveBatch); after a batch that
    // emptied the queue, -1 comes without asking the kernel again (later
    // datagrams come with the next readiness). When a reader stops
    // before a batch is used up (a handler that reads a bounded number per
    // readiness), the rest are handed to handle(READ) again from the next
    // round of the event loop, as datagrams left in the kernel would be.
    ssize_t receive(char* buffer, size_t length, sockaddr_in* from);
    // The full address of the last datagram's sender. receive() and
    // mcs_recv() give an IPv6 sender as a sockaddr_in whose family is
    // AF_INET6 and whose address holds the last 32 bits of the IPv6 one
    // (a stand-in that tells senders apart); this has all of it.
    const sockaddr_storage& last_sender() const { return last_sender_; }
    // Datagrams the kernel dropped on the receiving side because its buffer
    // was full (SO_RXQ_OVFL), since the receiving side was opened, as the
    // last datagram received reported it.
    uint32_t kernel_drops() const { return kernel_drops_; }
    int write_str(const std::string& text);
    int read_str(std::string* text);

    int activate_read_hdlr();
    int activate_write_hdlr();
    int activate_exception_hdlr();
    int deactivate_read_hdlr();
    int deactivate_write_hdlr();
    int deactivate_exception_hdlr();

    static void event_handler(void* socket, int mask);
    virtual void handle(eventtype e);

    bool is_open() const { return state_ == MCS_OPEN; }
    bool read_is_open() const { return receive_open_ != 0; }
    bool write_is_open() const { return send_open_ != 0; }
    bool read_hdlr_active() const;
    bool write_hdlr_active() const;
    bool exception_hdlr_active() const;

    int get_rfd() const { return receive_fd_; }
    int get_sfd() const { return send_fd_; }
    mcs_state get_state() const { return state_; }
    void set_state(mcs_state s) { state_ = s; }
    const std::string& get_ipaddr() const { return address_; }
    int get_port() const { return port_; }
    uint8_t get_ttl() const { return ttl_; }
    uint8_t get_loop() const { return loop_; }
    int get_reuse() const { return reuse_; }
    bool is_multicast() const { return multicast_ != 0; }
    const McastJoin& get_join() const { return join_; }
    // AF_INET or AF_INET6 once a side was opened; AF_INET before.
    int get_family() const { return family_; }
    // Why the last open failed a check of the group, sources or interface
    // ("MCSocket::open(): ..."), "" after other failures and successes.
    const std::string& last_error() const { return last_error_; }

    // Receive buffer requested for the receiving side, so that bursts that
    // arrive while the event loop is busy (a long send pass) are not lost.
    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

private:
    int resolve(in_addr* out) const;
    // The event loop's handler of descriptor fd (the receiving or the
    // sending socket); destroyed before its descriptor closes.
    std::unique_ptr<loop::FileHandler>& handler_of(int fd);
    int resolve(sockaddr_storage* out) const;
    int join_groups(int fd, const sockaddr_storage& group, std::vector<sockaddr_storage>* joined);
    void leave_groups(int fd, std::vector<sockaddr_storage>* joined);
    int set_send_interface(int fd, const sockaddr_storage& group);
    void unregister(int fd);
    void register_fd(int fd, int mask);
    // Hands the rest of a batch to handle(READ) once the reader has stopped.
    void serve_batch_rest();

    std::string address_ = "224.2.2.2";
    int port_ = 8000;
    uint8_t ttl_ = 1;
    uint8_t loop_ = 1;
    int reuse_ = 1;
    int send_fd_ = -1;
    int receive_fd_ = -1;
    int multicast_ = 1;
    fd_set receive_set_;
    timeval zero_timeout_{0, 0};
    mcs_state state_ = MCS_CLOSED;
    int receive_open_ = 0;
    int send_open_ = 0;
    int receive_mask_ = 0;
    int send_mask_ = 0;
    uint32_t kernel_drops_ = 0;
    // Datagrams read by the last batch and not yet taken by receive().
    ReceiveBatch batch_;
    bool batch_short_ = false;  // the last batch did not fill: the queue was empty
    BoundTimer<MCSocket> batch_rest_timer_{this, &MCSocket::serve_batch_rest};
    std::unique_ptr<loop::FileHandler> receive_handler_;
    std::unique_ptr<loop::FileHandler> send_handler_;
    McastJoin join_;
    int family_ = AF_INET;
    unsigned ifindex_ = 0;
    std::string last_error_;
    sockaddr_storage last_sender_{};
    // The (S,G) or (*,G) joins of the receiving side, left on close; an
    // empty source (family 0) stands for any source.
    std::vector<sockaddr_storage> joined_sources_;
    sockaddr_storage joined_group_{};
    bool joined_with_filter_calls_ = false;  // else the old IP_ADD_MEMBERSHIP
};
