#include "common/json_line.h"

#include <cstdio>

namespace tools {

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += ch;
            }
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
