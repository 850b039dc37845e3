/*
 * Bounds a text's length as a label value by repairing its UTF-8, then cutting it and appending a
 * hash.
 */
#include "metric_labels.h"

#include <cstdio>

#include "text.h"

namespace collector {

std::string metricLabel(std::string_view text, std::size_t maxBytes, unsigned long long hash,
                        bool forceHash) {
    std::string valid = netcheck::toValidUTF8(text);
    if (valid.size() <= maxBytes && !forceHash) return valid;
    // Needs maxBytes of at least kLabelHashBytes, or the unsigned subtraction wraps; 64 leaves 55
    // bytes of text.
    std::size_t keep = std::min(valid.size(), maxBytes - kLabelHashBytes);
    // Back to the start of a character: never half of one.
    while (keep > 0 && keep < valid.size() &&
           (static_cast<unsigned char>(valid[keep]) & 0xC0) == 0x80)
        --keep;
    char suffix[kLabelHashBytes + 1];
    // The mask holds the hash to eight digits, so suffix fits it whole.
    std::snprintf(suffix, sizeof suffix, "~%08llx", hash & 0xFFFFFFFFULL);
    valid.resize(keep);
    return valid + suffix;
}

}  // namespace collector
