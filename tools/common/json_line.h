// One JSON object on one line, for the tools' --json output: built field
// by field, strings escaped, nested arrays and objects passed in as JSON.
#ifndef TOOLS_COMMON_JSON_LINE_H
#define TOOLS_COMMON_JSON_LINE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// text as a JSON string, quotes included.
std::string json_string(std::string_view text);

class JsonObject {
public:
    JsonObject &add(std::string_view key, std::string_view value);
    JsonObject &add(std::string_view key, const char *value) { return add(key, std::string_view(value)); }
    JsonObject &add(std::string_view key, const std::string &value) { return add(key, std::string_view(value)); }
    JsonObject &add(std::string_view key, int64_t value);
    JsonObject &add(std::string_view key, uint64_t value);
    JsonObject &add(std::string_view key, int32_t value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject &add(std::string_view key, uint32_t value) { return add(key, static_cast<uint64_t>(value)); }
    JsonObject &add(std::string_view key, bool value);
    // value is already JSON (an array or object).
    JsonObject &add_json(std::string_view key, std::string_view value);
    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_;
};

// "[a,b,...]" of JSON values.
class JsonArray {
public:
    JsonArray &add_json(std::string_view value);
    std::string str() const { return "[" + body_ + "]"; }

private:
    std::string body_;
};

} // namespace tools

#endif
