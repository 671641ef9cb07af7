/*
 * Opens libpcap at run time under the first of its usual file names that loads, then fills the
 * function pointers of PcapLibrary by looking each one up by name. get() does this once through a
 * function-local static, so every later call returns the same object, or null with the same
 * remembered failure text; the library handle is never closed.
 */
#include "formats/PcapLibrary.h"

#include <dlfcn.h>

namespace {

// The library's names, most specific first: Debian's run-time package
// installs the first, other systems the second; the last is the
// development link.
constexpr const char* kNames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};

template <class F>
bool resolve(void* handle, const char* name, F* out, std::string* error) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    // The && chain in load() stops at the first missing function, so the error names only that
    // one.
    if (*out == nullptr) *error = std::string("libpcap lacks ") + name;
    return *out != nullptr;
}

}  // namespace

bool PcapLibrary::load(std::string* error) {
    void* handle = nullptr;
    // Names are tried in order and the first that opens wins; later names are not tried.
    for (const char* name : kNames) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) break;
    }
    if (handle == nullptr) {
        // dlerror() can return null, and then the message carries no reason.
        const char* why = dlerror();
        *error = std::string("cannot load libpcap") + (why != nullptr ? std::string(": ") + why : std::string());
        return false;
    }
    // The handle stays open for the life of the program.
    return resolve(handle, "pcap_open_offline_with_tstamp_precision", &open_offline_with_tstamp_precision, error) &&
           resolve(handle, "pcap_open_dead", &open_dead, error) && resolve(handle, "pcap_close", &close, error) &&
           resolve(handle, "pcap_datalink", &datalink, error) &&
           resolve(handle, "pcap_datalink_val_to_name", &datalink_val_to_name, error) &&
           resolve(handle, "pcap_next_ex", &next_ex, error) && resolve(handle, "pcap_geterr", &geterr, error) &&
           resolve(handle, "pcap_dump_open", &dump_open, error) && resolve(handle, "pcap_dump", &dump, error) &&
           resolve(handle, "pcap_dump_flush", &dump_flush, error) &&
           resolve(handle, "pcap_dump_close", &dump_close, error);
}

const PcapLibrary* PcapLibrary::get(std::string* error) {
    static std::string failure;
    // The language runs this initialiser only once, even under concurrent first calls, so a failed
    // load is never retried.
    static const PcapLibrary* library = [] {
        static PcapLibrary l;
        return l.load(&failure) ? &l : nullptr;
    }();
    if (library == nullptr && error != nullptr) *error = failure;
    return library;
}
