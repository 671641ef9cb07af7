#pragma once
// libpcap, loaded on first use instead of at program start. The capture
// library brings a dozen further libraries with it (D-Bus, systemd,
// libgcrypt, compressors); mapping and relocating them costs every start of
// the programs a few milliseconds, although only the capture conversions
// need them. The declarations come from <pcap/pcap.h>; the functions are
// looked up in the library when a capture is first read or written.

#include <pcap/pcap.h>

#include <string>

class PcapLibrary {
public:
    // The loaded library, or null (with the reason in *error) when it
    // cannot be loaded or lacks a function. Loads it on the first call.
    static const PcapLibrary* get(std::string* error);

    decltype(&::pcap_open_offline_with_tstamp_precision) open_offline_with_tstamp_precision = nullptr;
    decltype(&::pcap_open_dead) open_dead = nullptr;
    decltype(&::pcap_close) close = nullptr;
    decltype(&::pcap_datalink) datalink = nullptr;
    decltype(&::pcap_datalink_val_to_name) datalink_val_to_name = nullptr;
    decltype(&::pcap_next_ex) next_ex = nullptr;
    decltype(&::pcap_geterr) geterr = nullptr;
    decltype(&::pcap_dump_open) dump_open = nullptr;
    decltype(&::pcap_dump) dump = nullptr;
    decltype(&::pcap_dump_flush) dump_flush = nullptr;
    decltype(&::pcap_dump_close) dump_close = nullptr;

private:
    PcapLibrary() = default;
    bool load(std::string* error);
};
