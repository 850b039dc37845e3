// What a reply means for the request chain: the rules for following redirects, kept apart from
// the transfer so they can be read and tested as a table.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// A chain fails when the tenth reply is still a redirect.
inline constexpr int kMaxRequests = 10;

struct NextHop {
    enum class Kind {
        Final,   // this reply is the answer
        Follow,  // send the request again to url
        Fail,    // the chain ends without a reply; error says why
    };
    Kind kind = Kind::Final;
    std::string url;     // Follow: the next address, without any user name or password
    bool asGet = false;  // Follow: a POST goes on as a GET without body
    std::string error;   // Fail
};

// Whether a reply with this status (and a Location header or not) sends the request on.
bool isFollowedRedirect(long status, bool hasLocation);

// status: the reply's status; post: the request being sent is a POST; location: the reply's
// Location resolved against the request's address (empty when the reply has none, nullptr
// when it could not be resolved); sent: requests sent so far in the chain, this one included.
// Only 301, 302, 303, 307 and 308 with a Location are followed, and only to https addresses:
// nothing of the chain is ever sent in cleartext.
NextHop nextHop(long status, bool post, const char* location, int sent);

// The address with any password removed (scheme://user@host/...), for error texts.
std::string withoutPassword(const std::string& url);

}  // namespace netcheck
