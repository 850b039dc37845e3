// The collector's settings, one row each: name, kind of value, default, range, help, and the
// part of the service whose settings it fills. The command line, the configuration file,
// --help (and through it the man pages' check) and --check-config all read this table.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace collector {

// Every bad value is named, not only the first.
struct Faults {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};

enum class Kind {
    Text,
    Whole,          // digits only, from min to max
    Number,         // a decimal number from min to max: "0.5", "10", "2e3"
    Share,          // 0 to 1, or a percentage: "0.5", "50%"
    Size,           // bytes, with a unit or not: "8GiB", "500MB", "1000000"
    Listen,         // ADDR:PORT, [ADDR]:PORT for IPv6
    MetricsListen,  // the same, or a port alone for loopback
    Blocks,         // CIDR[,CIDR...]; a bare address is a block of one
    Switch,         // yes or no (also on/off, true/false): whole is 1 or 0
};

// A value read and checked; the member that its kind fills.
struct Value {
    std::string text;
    long long whole = 0;
    double number = 0;
    ListenAddress address;
    std::vector<netcheck::CIDRBlock> blocks;
};

struct Setting {
    const char* name;  // in the file; "--" and it on the command line
    Kind kind = Kind::Text;
    const char* valueName = "";
    std::string defaultText = "";  // taken when not given (empty: none), shown by --help
    double min = 0;
    double max = 0;
    bool required = false;
    bool emptyRefused = false;  // given as "" is a fault rather than "none"
    const char* part = "";      // --help's heading: whose settings it fills
    const char* help = "";
    void (*store)(Options& out, const Value& value) = nullptr;
};

const std::vector<Setting>& settingsTable();

// Reads text as setting's kind within its range into value; false with the fault added.
bool readSetting(const Setting& setting, const std::string& text, Value& value, Faults& faults);

}  // namespace collector
