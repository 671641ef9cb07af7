/*
 * Parses the words of each kivtool subcommand and hands the work to the conversions layer or, for
 * sap, to a SapListener whose directory it prints. table() maps each subcommand name to its
 * function, usage words and one-line description, and usage() looks up that line by name. The file
 * commands check their arguments, call one conversions function and turn its Outcome into exit
 * status 0 or 1 through report(). Bad arguments give 2. cmd_sap opens the listener on the given or
 * standard endpoints, runs it for the requested seconds, then prints the directory as text or
 * JSON.
 */
#include "formats/ToolCommands.h"

#include <cstdio>
#include <cstdlib>

#include "formats/Conversions.h"
#include "formats/JsonText.h"
#include "formats/SapDirectory.h"
#include "formats/SapListener.h"

namespace tool_commands {

namespace {

// Writes the usage line of the table entry with this name. An unknown name writes nothing but
// still returns 2.
int usage(const char* name, std::ostream& err) {
    for (const Entry& e : table())
        if (std::string(e.name) == name) err << "usage: kivtool " << e.name << " " << e.usage << "\n";
    return 2;
}

// A whole decimal number from min to max.
bool number(const std::string& text, long min, long max, long* out) {
    // At most 9 digits, so the value fits a long even at 32 bits and strtol cannot overflow.
    // Signs, blanks and empty text fail the checks before it.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // Example: "0" against 1..100000 is refused, while "65535" against 1..65535 is accepted.
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// Warnings are written whether or not the outcome succeeded. The message goes to err on failure
// and to out on success.
int report(const conversions::Outcome& o, std::ostream& out, std::ostream& err) {
    for (const std::string& w : o.warnings) err << "warning: " << w << "\n";
    if (!o.ok) {
        err << "error: " << o.message << "\n";
        return 1;
    }
    out << o.message << "\n";
    return 0;
}

// Two plain file arguments.
bool two_files(const std::vector<std::string>& args) {
    // A word starting with '-' is refused, so an option typed where a file belongs is wrong usage
    // rather than a file name.
    return args.size() == 2 && !args[0].empty() && !args[1].empty() && args[0][0] != '-' && args[1][0] != '-';
}

}  // namespace

// A function-local static: it is built on the first call, and every later call returns the same
// vector.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
        {"import-sdp", cmd_import_sdp, "FILE.sdp SESSION.kiv", "a session file from an SDP description"},
        {"export-sdp", cmd_export_sdp, "SESSION.kiv FILE.sdp", "an SDP description of a session"},
        {"export-pcap", cmd_export_pcap, "SESSION.kiv OUT.pcap [--medium N]",
         "a pcap capture of a session's recording (all media or medium N)"},
        {"import-pcap", cmd_import_pcap, "CAPTURE SESSION.kiv", "a session with recordings from a pcap/pcapng capture"},
        {"export-rtpdump", cmd_export_rtpdump, "SESSION.kiv N OUT.rtp", "an rtpdump file of medium N"},
        {"import-rtpdump", cmd_import_rtpdump, "FILE.rtp SESSION.kiv", "a session of one medium from an rtpdump file"},
        {"sap", cmd_sap, "[--json] [--for SECS] [--group ADDR:PORT]...",
         "the sessions announced by SAP (listens SECS seconds, 60 by default)"},
    };
    return entries;
}

int cmd_import_sdp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!two_files(args)) return usage("import-sdp", err);
    return report(conversions::import_sdp(args[0], args[1]), out, err);
}

int cmd_export_sdp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!two_files(args)) return usage("export-sdp", err);
    return report(conversions::export_sdp(args[0], args[1]), out, err);
}

int cmd_export_pcap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> files;
    long medium = 0;
    // Options and files may come in any order. --medium takes the next word, and a repeated one
    // keeps the last number. Every other word is collected as a file; without --medium, 0 is
    // passed on.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--medium") {
            // A trailing "--medium" or "--medium 0" fails here.
            if (i + 1 >= args.size() || !number(args[i + 1], 1, 100000, &medium)) {
                err << "error: --medium needs a medium number (1 or more)\n";
                return usage("export-pcap", err);
            }
            ++i;
        } else {
            files.push_back(args[i]);
        }
    }
    if (!two_files(files)) return usage("export-pcap", err);
    return report(conversions::export_pcap(files[0], files[1], static_cast<int>(medium)), out, err);
}

int cmd_import_pcap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!two_files(args)) return usage("import-pcap", err);
    return report(conversions::import_capture(args[0], args[1]), out, err);
}

int cmd_export_rtpdump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    long medium = 0;
    // The medium number sits between the two files, so only args[0] and args[2] are checked as
    // files.
    if (args.size() != 3 || !two_files({args[0], args[2]})) return usage("export-rtpdump", err);
    if (!number(args[1], 1, 100000, &medium)) {
        err << "error: \"" << args[1] << "\" is not a medium number (1 or more)\n";
        return usage("export-rtpdump", err);
    }
    return report(conversions::export_rtpdump(args[0], static_cast<int>(medium), args[2]), out, err);
}

int cmd_import_rtpdump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!two_files(args)) return usage("import-rtpdump", err);
    return report(conversions::import_rtpdump(args[0], args[1]), out, err);
}
std::string json_string(const std::string& text) { return json_quoted(text); }

void print_directory(const SapDirectory& directory, bool json, std::ostream& out) {
    const std::vector<const SapDirectory::Entry*> entries = directory.entries();
    if (json) {
        out << "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const SapDirectory::Entry& e = *entries[i];
            const SessionDescription& s = e.session;
            // The first entry follows the bracket on a new line, later ones a comma. Two entries
            // print as "[", " {...},", " {...}", "]".
            out << (i ? ",\n " : "\n ") << "{\"origin\": " << json_quoted(e.origin) << ", \"hash\": " << e.hash
                << ", \"name\": " << json_quoted(s.name) << ", \"description\": " << json_quoted(s.desc)
                << ", \"session_id\": " << json_quoted(s.session_id)
                << ", \"version\": " << json_quoted(s.session_version) << ", \"media\": [";
            for (size_t j = 0; j < s.media.size(); ++j) {
                const MediaDescription& m = s.media[j];
                out << (j ? ", " : "") << "{\"media\": " << json_quoted(m.media)
                    << ", \"group\": " << json_quoted(m.group) << ", \"port\": " << m.port << ", \"ttl\": " << m.ttl
                    << ", \"protocol\": " << json_quoted(m.protocol) << ", \"formats\": [";
                // Payload types are written as bare JSON numbers.
                for (size_t k = 0; k < m.formats.size(); ++k) out << (k ? ", " : "") << m.formats[k];
                out << "]}";
            }
            out << "], \"sdp\": " << json_quoted(e.sdp) << "}";
        }
        // An empty directory prints "[]" on one line.
        out << (entries.empty() ? "]\n" : "\n]\n");
        return;
    }
    if (entries.empty()) {
        out << "No sessions announced.\n";
        return;
    }
    for (const SapDirectory::Entry* e : entries) {
        const SessionDescription& s = e->session;
        out << s.name << "  (from " << e->origin << ", version " << s.session_version << ")\n";
        for (const MediaDescription& m : s.media) {
            out << "    " << m.media << " " << m.group << "/" << m.port << " ttl " << m.ttl << " " << m.protocol;
            for (int pt : m.formats) out << " " << pt;
            out << "\n";
        }
    }
}

int cmd_sap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool json = false;
    long seconds = 60;
    std::vector<SapListener::Endpoint> endpoints;
    // Any word that is not one of the three options ends in the usage line.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--for") {
            if (i + 1 >= args.size() || !number(args[i + 1], 0, 86400, &seconds)) {
                err << "error: --for needs a number of seconds (0 to 86400)\n";
                return usage("sap", err);
            }
            ++i;
        } else if (args[i] == "--group") {
            long port = 0;
            const std::string v = i + 1 < args.size() ? args[i + 1] : "";
            // rfind takes the last colon, so "ff0e::1:9875" splits into "ff0e::1" and port 9875. A
            // missing word leaves v empty and fails as having no colon.
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos || !number(v.substr(colon + 1), 1, 65535, &port)) {
                err << "error: --group needs ADDRESS:PORT\n";
                return usage("sap", err);
            }
            // The range 1..65535 checked above makes the cast to uint16_t lossless.
            endpoints.push_back({v.substr(0, colon), static_cast<uint16_t>(port)});
            ++i;
        } else {
            return usage("sap", err);
        }
    }
    if (endpoints.empty()) endpoints = SapListener::standard_endpoints();
    SapListener listener;
    const std::string error = listener.open(endpoints);
    // Problems from open are shown before the error check, so they appear even when opening fails.
    for (const std::string& p : listener.problems()) err << "warning: " << p << "\n";
    if (!error.empty()) {
        err << "error: " << error << "\n";
        return 1;
    }
    // Clearing keeps the warnings already printed from being repeated after the run.
    listener.clear_problems();
    // The largest value, 86400 s, is 86,400,000 ms, which fits uint32_t. "--for 0" runs for 0 ms.
    listener.run_for(static_cast<uint32_t>(seconds) * 1000);
    for (const std::string& p : listener.problems()) err << "warning: " << p << "\n";
    // The directory is printed even when nothing was heard, and the status is 0.
    print_directory(listener.directory(), json, out);
    return 0;
}

}  // namespace tool_commands
