#pragma once
// The command-line subcommands of the format conversions, one function
// each: `args` are the words after the subcommand's name; what worked goes
// to `out`, errors and warnings to `err`. Each returns the exit status:
// 0 done, 1 failed, 2 wrong usage (the usage line is written to err).
//
//   import-sdp FILE.sdp SESSION.kiv
//   export-sdp SESSION.kiv FILE.sdp
//   export-pcap SESSION.kiv OUT.pcap [--medium N]
//   import-pcap CAPTURE SESSION.kiv
//   export-rtpdump SESSION.kiv N OUT.rtp
//   import-rtpdump FILE.rtp SESSION.kiv
//   sap [--json] [--for SECS]

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class SapDirectory;

namespace tool_commands {

using Command = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct Entry {
    const char* name;
    Command run;
    const char* usage;  // the arguments, for the usage text
    const char* what;   // one line saying what it does
};

// Every subcommand of this file, in the order the usage text lists them.
const std::vector<Entry>& table();

int cmd_import_sdp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_export_sdp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_export_pcap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_import_pcap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_export_rtpdump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_import_rtpdump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmd_sap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The listing `sap` prints of a directory, as text lines or as JSON.
void print_directory(const SapDirectory& directory, bool json, std::ostream& out);

// Text as a JSON string (quoted, escaped).
std::string json_string(const std::string& text);

}  // namespace tool_commands
