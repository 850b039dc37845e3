#include "school_collation.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace collector {

namespace {

struct CollatorClose {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// ICU's collators may be used from many threads at once for keys (a const use).
const UCollator* chineseCollator() {
    static const std::unique_ptr<UCollator, CollatorClose> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorClose> c(ucol_open("zh", &status));
        if (U_FAILURE(status)) c.reset();
        return c;
    }();
    return collator.get();
}

// Kept keys: one per group; past this many the cache starts over, so its memory stays bounded
// whatever number of names are sent.
constexpr std::size_t kMaxKept = 200000;

struct Kept {
    std::string display, key;
};

std::mutex keptMutex;
std::unordered_map<long long, Kept>& kept() {
    static std::unordered_map<long long, Kept> map;
    return map;
}

}  // namespace

std::string schoolCollationKey(std::string_view display) {
    const UCollator* collator = chineseCollator();
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // Invalid UTF-8 becomes U+FFFD, as the pages show it.
    u_strFromUTF8WithSub(nullptr, 0, &units, display.data(), static_cast<int32_t>(display.size()),
                         0xFFFD, nullptr, &status);
    std::vector<UChar> text(static_cast<std::size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &units, display.data(),
                         static_cast<int32_t>(display.size()), 0xFFFD, nullptr, &status);
    if (collator == nullptr || U_FAILURE(status)) return std::string(display);
    std::string key(static_cast<std::size_t>(units) * 4 + 16, '\0');
    for (;;) {
        const int32_t n =
            ucol_getSortKey(collator, text.data(), units, reinterpret_cast<uint8_t*>(key.data()),
                            static_cast<int32_t>(key.size()));
        if (n <= static_cast<int32_t>(key.size())) {
            key.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);  // without its final 0
            return key;
        }
        key.resize(static_cast<std::size_t>(n));
    }
}

std::string groupCollationKey(long long group, std::string_view display) {
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        const auto found = kept().find(group);
        if (found != kept().end() && found->second.display == display) return found->second.key;
    }
    std::string key = schoolCollationKey(display);
    std::lock_guard<std::mutex> lock(keptMutex);
    if (kept().size() >= kMaxKept) kept().clear();
    kept()[group] = Kept{std::string(display), key};
    return key;
}

}  // namespace collector
