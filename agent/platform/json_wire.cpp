/*
 * Turns text of any content into a quoted JSON string by consuming it from the front, one ASCII
 * byte or one UTF-8 sequence at a time. Each pass removes at least one byte, so the loop ends even
 * on malformed input. The result is appended, and what out already holds stays.
 */
#include "json_wire.h"

#include "text.h"

namespace netcheck {

void appendJSONString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text.front());
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                    out += "\\u003c";
                    break;
                case '>':
                    out += "\\u003e";
                    break;
                case '&':
                    out += "\\u0026";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xf];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            text.remove_prefix(1);
            continue;
        }
        std::size_t len = utf8SequenceLength(text);
        if (len == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        std::string_view seq = text.substr(0, len);
        // Both separators are valid UTF-8 and would otherwise be copied raw by the last branch.
        if (seq == "\u2028") {
            out += "\\u2028";
        } else if (seq == "\u2029") {
            out += "\\u2029";
        } else {
            out += seq;
        }
        text.remove_prefix(len);
    }
    out += '"';
}

}  // namespace netcheck
