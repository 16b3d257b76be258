#include "update/manifest_json.h"

#include "core/json_input.h"
#include "update/update_errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace fotaro::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The value of a number token that std::from_chars reports out of range:
// an infinity when its magnitude is too large, else a zero, with its sign.
double out_of_range_number(std::string_view token) {
    bool negative = token.front() == '-';
    std::size_t exponent_at = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::size_t i = exponent_at + 1;
        bool exponent_negative = token[i] == '-';
        if (token[i] == '+' || token[i] == '-') ++i;
        for (; i < token.size(); ++i) {
            exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
        }
        if (exponent_negative) exponent = -exponent;
    }
    // Decimal position of the first significant digit relative to the point.
    long long integer_digits = 0;
    long long leading_zeros = 0;
    bool seen_point = false;
    bool seen_significant = false;
    for (char c : mantissa) {
        if (c == '.') {
            seen_point = true;
        } else if (is_digit(c)) {
            if (!seen_point) ++integer_digits;
            if (!seen_significant && c == '0')
                ++leading_zeros;
            else
                seen_significant = true;
        }
    }
    double magnitude = exponent + integer_digits - leading_zeros > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    ManifestJson read_document() {
        skip_white_space();
        ManifestJson value = read_value(0);
        skip_white_space();
        if (pos_ != text_.size()) fail("extra data after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ManifestValidationError("manifest is not valid JSON: " + what + " at offset " + std::to_string(pos_));
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // At the end this answers '\0', which no caller compares against.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_white_space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++pos_;
    }

    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    ManifestJson read_value(int depth) {
        if (at_end()) fail("expected a value");
        char c = peek();
        if (c == '{') return read_object(depth + 1);
        if (c == '[') return read_array(depth + 1);
        if (c == '"') return ManifestJson{read_string()};
        if (c == '-' || is_digit(c)) return read_number();
        if (read_literal("true")) return ManifestJson{true};
        if (read_literal("false")) return ManifestJson{false};
        if (read_literal("null")) return ManifestJson{nullptr};
        fail("expected a value");
    }

    bool read_literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    ManifestJson read_object(int depth) {
        if (depth > static_cast<int>(MAX_JSON_DEPTH)) fail("nesting too deep");
        expect('{');
        ManifestJson::Object members;
        std::unordered_map<std::string, std::size_t> index;
        skip_white_space();
        if (peek() == '}') {
            ++pos_;
            return ManifestJson{std::move(members)};
        }
        while (true) {
            skip_white_space();
            if (peek() != '"') fail("expected a member name");
            std::string key = read_string();
            skip_white_space();
            expect(':');
            skip_white_space();
            ManifestJson value = read_value(depth);
            auto [found, inserted] = index.try_emplace(key, members.size());
            if (inserted)
                members.push_back(JsonMember{std::move(key), std::move(value)});
            else
                members[found->second].value = std::move(value);
            skip_white_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect('}');
            return ManifestJson{std::move(members)};
        }
    }

    ManifestJson read_array(int depth) {
        if (depth > static_cast<int>(MAX_JSON_DEPTH)) fail("nesting too deep");
        expect('[');
        ManifestJson::Array elements;
        skip_white_space();
        if (peek() == ']') {
            ++pos_;
            return ManifestJson{std::move(elements)};
        }
        while (true) {
            skip_white_space();
            elements.push_back(read_value(depth));
            skip_white_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect(']');
            return ManifestJson{std::move(elements)};
        }
    }

    char32_t read_hex4() {
        if (pos_ + 4 > text_.size()) fail("incomplete \\u escape");
        char32_t c = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[pos_ + i]);
            if (digit < 0) fail("invalid \\u escape");
            c = (c << 4) | static_cast<char32_t>(digit);
        }
        pos_ += 4;
        return c;
    }

    // After "\u": one code point, joining a surrogate pair. Lone surrogates
    // cannot be held as UTF-8 text and are rejected.
    char32_t read_unicode_escape() {
        char32_t c = read_hex4();
        if (c >= 0xDC00 && c <= 0xDFFF) fail("lone surrogate in \\u escape");
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in \\u escape");
            pos_ += 2;
            char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in \\u escape");
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        return c;
    }

    std::string read_string() {
        expect('"');
        std::string out;
        while (true) {
            if (at_end()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("control character in string");
            if (c == '\\') {
                ++pos_;
                read_escape(out);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
            } else {
                std::size_t length = detail::utf8_sequence_length(text_.substr(pos_));
                if (length == 0) fail("invalid UTF-8");
                out.append(text_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    void read_escape(std::string& out) {
        if (at_end()) fail("unterminated string");
        char c = text_[pos_++];
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                append_utf8(out, read_unicode_escape());
                break;
            default:
                --pos_;
                fail("invalid escape");
        }
    }

    void skip_digits() {
        while (is_digit(peek())) ++pos_;
    }

    ManifestJson read_number() {
        std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (!is_digit(peek())) fail("invalid number");
        if (peek() == '0')
            ++pos_;
        else
            skip_digits();
        bool integer = true;
        if (peek() == '.') {
            integer = false;
            ++pos_;
            if (!is_digit(peek())) fail("invalid number");
            skip_digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!is_digit(peek())) fail("invalid number");
            skip_digits();
        }
        std::string_view token = text_.substr(start, pos_ - start);
        if (integer) return ManifestJson{JsonInteger{token == "-0" ? "0" : std::string(token)}};
        double number = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
        if (error == std::errc::result_out_of_range)
            number = out_of_range_number(token);
        else if (error != std::errc() || end != token.data() + token.size())
            fail("invalid number");
        return ManifestJson{number};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

const ManifestJson* ManifestJson::find(std::string_view key) const {
    const Object* members = get_if<Object>();
    if (!members) return nullptr;
    for (const auto& member : *members) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

ManifestJson decode_manifest_json(std::string_view text) { return Reader(text).read_document(); }

namespace detail {

std::size_t utf8_sequence_length(std::string_view text) {
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto tail = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
    if (text.empty()) return 0;
    unsigned lead = at(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned second = at(1);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return 0;
        return tail(1) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned second = at(1);
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return 0;
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace detail

}  // namespace fotaro::update
