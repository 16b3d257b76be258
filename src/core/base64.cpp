#include "core/base64.h"

#include <array>
#include <cstdint>

namespace fotaro {
namespace {

const char* alphabet_chars(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::URL_SAFE ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                                : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::array<int, 256> decode_table(Base64Alphabet alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    const char* chars = alphabet_chars(alphabet);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
    return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    const char* chars = alphabet_chars(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += chars[(group >> 18) & 63];
        out += chars[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? chars[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? chars[group & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    static const auto standard = decode_table(Base64Alphabet::STANDARD);
    static const auto url_safe = decode_table(Base64Alphabet::URL_SAFE);
    const auto& table = alphabet == Base64Alphabet::URL_SAFE ? url_safe : standard;
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        size_t data_chars = last ? 4 - padding : 4;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            int value = 0;
            if (j < data_chars) {
                value = table[static_cast<unsigned char>(text[i + j])];
                if (value < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        out += static_cast<char>((group >> 16) & 0xFF);
        if (data_chars > 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (data_chars > 3) out += static_cast<char>(group & 0xFF);
        // Bits that the padding leaves unused must be zero.
        if (data_chars == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        if (data_chars == 3 && (group & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace fotaro
