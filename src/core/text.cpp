#include "core/text.h"

#include <cstddef>
#include <optional>

namespace fotaro {
namespace {

bool is_space_code_point(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of exactly `length` bytes at `text[start]`, or
// nothing when those bytes are not one well-formed character.
std::optional<char32_t> decode_at(std::string_view text, std::size_t start, std::size_t length) {
    if (start + length > text.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[start + i]); };
    unsigned char lead = byte(0);
    if (length == 1) return lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt;
    char32_t c = 0;
    if (length == 2 && lead >= 0xC2 && lead <= 0xDF) {
        c = lead & 0x1F;
    } else if (length == 3 && (lead & 0xF0) == 0xE0) {
        c = lead & 0x0F;
    } else {
        return std::nullopt;  // white space never needs four bytes
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms (E0 80 A0 for a blank) and surrogates are not characters.
    if (length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) return std::nullopt;
    return c;
}

// Length of the white-space character starting at `start`, or 0.
std::size_t space_length_at(std::string_view text, std::size_t start) {
    for (std::size_t length = 1; length <= 3; ++length) {
        auto c = decode_at(text, start, length);
        if (c && is_space_code_point(*c)) return length;
    }
    return 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t space_length_before(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        auto c = decode_at(text, end - length, length);
        if (c && is_space_code_point(*c)) return length;
    }
    return 0;
}

// Bytes in the sequence a lead byte starts, or 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_length_at(text, 0)) text.remove_prefix(n);
    while (std::size_t n = space_length_before(text, text.size())) text.remove_suffix(n);
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = sequence_length(lead);
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        // The second byte decides overlong forms, surrogates and the U+10FFFF ceiling.
        auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
            (lead == 0xF4 && second > 0x8F)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

}  // namespace fotaro
