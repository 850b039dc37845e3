// The four verdicts: the codes stored and exported (CSV, JSON, query strings) and the words the
// pages show for them.
#pragma once

#include <array>
#include <string_view>

namespace collector {

inline constexpr std::array<const char*, 4> kVerdictCodes = {"ok", "mismatch", "failed", "unknown"};
inline constexpr std::array<const char*, 4> kVerdictLabels = {"正常", "错配", "失败", "未知"};

// The label of a stored code; anything else reads 未知.
inline const char* verdictLabel(std::string_view code) {
    for (std::size_t v = 0; v < kVerdictCodes.size(); ++v)
        if (code == kVerdictCodes[v]) return kVerdictLabels[v];
    return kVerdictLabels[3];
}

// The index of a code in kVerdictCodes, or -1.
inline int verdictIndex(std::string_view code) {
    for (std::size_t v = 0; v < kVerdictCodes.size(); ++v)
        if (code == kVerdictCodes[v]) return static_cast<int>(v);
    return -1;
}

}  // namespace collector
