#include "common/json_line.h"

#include <cstdio>

namespace tools {

namespace {

// The length of the well-formed UTF-8 sequence at p (of n bytes left), or 0
// when it is not one (a stray byte, an overlong form, a surrogate, past
// U+10FFFF, cut short).
size_t utf8_sequence(const unsigned char *p, size_t n)
{
    const unsigned char c = p[0];
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, cp = c & 0x07u;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void append_escaped_byte(std::string *out, unsigned char c)
{
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", c);
    *out += esc;
}

} // namespace

// Any bytes give valid JSON in valid UTF-8: a byte that is not part of a
// well-formed UTF-8 sequence stands as the code point of its value
// (\u00XX), so nothing is lost or passed raw.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_escaped_byte(&out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t len = utf8_sequence(p + i, text.size() - i); len != 0) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            append_escaped_byte(&out, c);
            ++i;
        }
    }
    return out + "\"";
}

void JsonObject::key(std::string_view k)
{
    if (!body_.empty()) {
        body_ += ',';
    }
    body_ += json_string(k);
    body_ += ':';
}

JsonObject &JsonObject::add(std::string_view k, std::string_view value)
{
    key(k);
    body_ += json_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, int64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, uint64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, bool value)
{
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add_json(std::string_view k, std::string_view value)
{
    key(k);
    body_ += value;
    return *this;
}

JsonArray &JsonArray::add_json(std::string_view value)
{
    if (!body_.empty()) {
        body_ += ',';
    }
    body_ += value;
    return *this;
}

} // namespace tools
