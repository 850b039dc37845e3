#include "carrier.h"

namespace netcheck {

// Placeholder until the carrier table lands.
std::string getIPISP(std::string_view) {
    return "未知";
}

}  // namespace netcheck
