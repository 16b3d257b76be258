#pragma once
// A JSON value that keeps what update manifests need and nlohmann::json loses:
// integers of any size exactly as written, whether a number was written as an
// integer or with a fraction/exponent, and the document order of object members.
// Static manifests are signed over their canonical bytes, so a reader that
// turned 123456789012345678901 into a double (as nlohmann::json 3.11 does with
// integers beyond 64 bits) would break genuine signatures. Hence this small
// reader of its own; decode manifest bytes with decode_manifest_json whenever
// canonical_manifest_bytes or parse_manifest follow.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fotaro::update {

// An integer as decimal text: an optional '-' and digits without leading zeros.
struct JsonInteger {
    std::string digits;
    bool operator==(const JsonInteger&) const = default;
};

struct JsonMember;

struct ManifestJson {
    using Array = std::vector<ManifestJson>;
    // Members in document order. A key that repeats in the source keeps its
    // first position and the value of its last occurrence.
    using Object = std::vector<JsonMember>;

    // Strings hold UTF-8 text.
    std::variant<std::nullptr_t, bool, JsonInteger, double, std::string, Array, Object> value;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    // The member `key` of an object, or nullptr (also when this is no object).
    const ManifestJson* find(std::string_view key) const;
};

// Defined after ManifestJson so that the recursive types stay complete for every
// compiler's type traits.
struct JsonMember {
    std::string key;
    ManifestJson value;
};

// Reads one JSON text (RFC 8259, UTF-8, no byte-order mark, nesting at most
// MAX_JSON_DEPTH deep like all JSON from outside, checked while reading).
// Numbers too large for a double read as infinities, as tiny ones read as zero.
// Throws ManifestValidationError "manifest is not valid JSON: ...".
ManifestJson decode_manifest_json(std::string_view text);

namespace detail {
// Length of the well-formed UTF-8 character at the start of `text` (1 for
// ASCII), or 0 for an empty text, a bad sequence, an overlong form, a
// surrogate or a value above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text);
bool is_valid_utf8(std::string_view text);
}  // namespace detail

}  // namespace fotaro::update
