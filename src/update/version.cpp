#include "update/version.h"

#include "core/text.h"
#include "update/update_errors.h"

#include <algorithm>
#include <vector>

namespace fotaro::update {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_ascii_digit(c) || is_ascii_letter(c) || c == '-'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// "0" or digits without a leading zero.
bool is_number(std::string_view s) { return all_digits(s) && (s == "0" || s.front() != '0'); }

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool is_build_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_identifier_char);
}

bool is_prerelease_identifier(std::string_view s) {
    if (!is_build_identifier(s)) return false;
    return !all_digits(s) || is_number(s);
}

bool is_semantic_version(std::string_view text) {
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = split(text.substr(plus + 1), '.');
        if (!std::all_of(build.begin(), build.end(), is_build_identifier)) return false;
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto prerelease = split(text.substr(dash + 1), '.');
        if (!std::all_of(prerelease.begin(), prerelease.end(), is_prerelease_identifier)) return false;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    return (core.size() == 2 || core.size() == 3) && std::all_of(core.begin(), core.end(), is_number);
}

bool is_project_release_version(std::string_view text) {
    auto parts = split(text, '.');
    return parts.size() == 2 && is_number(parts[0]) && parts[1].size() == 2 && all_digits(parts[1]);
}

std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Numbers of any length, compared by value (leading zeros ignored).
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

struct Rank {
    std::vector<std::string_view> numbers;  // always three
    std::vector<std::string_view> prerelease;
    bool has_prerelease = false;
};

Rank rank_of(std::string_view version) {
    version = version.substr(0, version.find('+'));
    Rank rank;
    std::size_t dash = version.find('-');
    if (dash != std::string_view::npos) {
        rank.has_prerelease = true;
        rank.prerelease = split(version.substr(dash + 1), '.');
        version = version.substr(0, dash);
    }
    rank.numbers = split(version, '.');
    rank.numbers.resize(3, "0");
    return rank;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) return compare_numbers(a, b);
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::string validate_version(std::string_view text, std::string_view field) {
    std::string name(field);
    if (is_blank(text)) throw ManifestValidationError(name + " must be a non-empty string");
    if (count_characters(text) > MAX_VERSION_LENGTH) {
        throw ManifestValidationError(name + " exceeds the maximum semantic version length");
    }
    if (!is_semantic_version(text) && !is_project_release_version(text)) {
        throw ManifestValidationError(name + " must be a valid semantic or project release version");
    }
    return std::string(text);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    Rank left = rank_of(a);
    Rank right = rank_of(b);
    for (std::size_t i = 0; i < 3; ++i) {
        if (auto order = compare_numbers(left.numbers[i], right.numbers[i]); order != 0) return order;
    }
    if (left.has_prerelease != right.has_prerelease) {
        return left.has_prerelease ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    std::size_t shared = std::min(left.prerelease.size(), right.prerelease.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto order = compare_identifiers(left.prerelease[i], right.prerelease[i]); order != 0) return order;
    }
    return left.prerelease.size() <=> right.prerelease.size();
}

bool is_newer_version(std::string_view current, std::string_view remote) {
    validate_version(current, "current version");
    validate_version(remote, "remote version");
    return compare_versions(remote, current) > 0;
}

}  // namespace fotaro::update
