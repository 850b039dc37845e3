#include "https_redirect.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Kind = NextHop::Kind;

TEST(RedirectRules, WhichRepliesAreFollowedAndHow) {
    struct {
        const char* name;
        long status;
        bool post;
        const char* location;
        int sent;
        Kind kind;
        const char* next;  // url, or the error for Fail
        bool asGet;
    } cases[] = {
        {"200 is final", 200, false, nullptr, 1, Kind::Final, "", false},
        {"300 is final", 300, false, "https://s.test/x", 1, Kind::Final, "", false},
        {"304 is final", 304, false, "https://s.test/x", 1, Kind::Final, "", false},
        {"305 is final", 305, true, "https://s.test/x", 1, Kind::Final, "", false},
        {"302 without Location", 302, false, "", 1, Kind::Final, "", false},
        {"301 GET", 301, false, "https://s.test/x", 1, Kind::Follow, "https://s.test/x", false},
        {"301 POST turns GET", 301, true, "https://s.test/x", 1, Kind::Follow, "https://s.test/x",
         true},
        {"302 POST turns GET", 302, true, "https://s.test/x", 1, Kind::Follow, "https://s.test/x",
         true},
        {"303 POST turns GET", 303, true, "https://s.test/x", 1, Kind::Follow, "https://s.test/x",
         true},
        {"307 keeps POST", 307, true, "https://s.test/x", 1, Kind::Follow, "https://s.test/x",
         false},
        {"308 keeps POST", 308, true, "https://s.test:8443/x?q=1", 9, Kind::Follow,
         "https://s.test:8443/x?q=1", false},
        {"tenth reply still a redirect", 302, false, "https://s.test/x", 10, Kind::Fail,
         "Maximum (9) redirects followed", false},
        {"unresolvable Location", 302, false, nullptr, 1, Kind::Fail,
         "failed to parse Location header", false},
        {"to plain http", 307, true, "http://s.test/api", 1, Kind::Fail,
         "redirect to non-HTTPS address \"http://s.test/api\" refused", false},
        {"to plain http, credentials hidden", 302, false, "http://u:secret@s.test/", 1, Kind::Fail,
         "redirect to non-HTTPS address \"http://s.test/\" refused", false},
        {"to another scheme", 301, false, "ftp://s.test/x", 1, Kind::Fail,
         "redirect to non-HTTPS address \"ftp://s.test/x\" refused", false},
        {"scheme in capitals", 301, false, "HTTPS://s.test/x", 1, Kind::Follow, "https://s.test/x",
         false},
        {"credentials dropped", 307, true, "https://user:secret@s.test/x", 1, Kind::Follow,
         "https://s.test/x", false},
        {"user name dropped", 308, false, "https://user@s.test/x", 1, Kind::Follow,
         "https://s.test/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NextHop hop = nextHop(c.status, c.post, c.location, c.sent);
        EXPECT_EQ(hop.kind, c.kind);
        if (c.kind == Kind::Follow) {
            EXPECT_EQ(hop.url, c.next);
            EXPECT_EQ(hop.asGet, c.asGet);
        }
        if (c.kind == Kind::Fail) {
            EXPECT_EQ(hop.error, c.next);
        }
    }
}

TEST(RedirectRules, PasswordsNeverShowInErrorAddresses) {
    EXPECT_EQ(withoutPassword("https://user:secret@s.test:8443/a?b"),
              "https://user@s.test:8443/a?b");
    EXPECT_EQ(withoutPassword("https://s.test/a"), "https://s.test/a");
    EXPECT_EQ(withoutPassword("not a url"), "not a url");
}

}  // namespace
}  // namespace netcheck
