// Query strings, form bodies and cookies: decoding what the browser sent, encoding links.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace collector {

// "a=1&b=x%20y" (the part after "?", or a form body); "+" is a space. The first of repeated
// names wins. Values are raw bytes, not checked for UTF-8.
std::map<std::string, std::string> parseQuery(std::string_view text);

// The value of name in a parsed query, or empty.
std::string getParam(const std::map<std::string, std::string>& query, const char* name);

// The query of a request target ("/path?query"), or empty.
std::string_view queryOf(std::string_view target);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(std::string_view bytes);

// The value of cookie name in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name);

// A decimal number from 1 to max, or fallback.
long long parseCount(const std::string& text, long long fallback, long long max);

}  // namespace collector
