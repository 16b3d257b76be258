#pragma once
// The one reader of JSON from outside: request bodies, stored files and answers
// of remote services. It reads in a single pass without recursion and refuses a
// document nested deeper than MAX_JSON_DEPTH while reading, before any of it is
// built: nlohmann copies, compares and writes values recursively, so a value
// thousands of levels deep would overflow the stack later. Reading takes time
// linear in the text also for ordered_json, whose own parser searches an object
// for every key it adds. A key that repeats keeps its first position and the
// value of its last occurrence, as with nlohmann's parser.
//
// Read into json when key order does not matter (objects sorted by key, found in
// logarithmic time) and into ordered_json when it does (document order; finding
// a key scans the object, so look up a fixed set of keys, not every key).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace fotaro {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Levels of arrays and objects: 1 is none deep, [1] one, [[1]] two.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

enum class JsonInputStatus {
    object,      // a JSON object, in value
    not_object,  // a JSON value of another type, in value
    absent,      // empty or only white space
    malformed,   // not one JSON value, or nested deeper than MAX_JSON_DEPTH
};

template <class Json>
struct JsonInput {
    JsonInputStatus status = JsonInputStatus::absent;
    // The document when it was read (object or not_object), else null.
    Json value;
    // Why an absent or malformed text was refused, in English, for logs and errors.
    std::string problem;

    bool well_formed() const { return status == JsonInputStatus::object || status == JsonInputStatus::not_object; }
};

struct JsonReadOptions {
    // An integer too large for 64 bits is normally read as the nearest double;
    // with this set, its digits are kept as they were written, in a binary value
    // (which JSON text itself never yields), for callers that pass numbers on.
    bool keep_big_integer_digits = false;
};

// Reads one JSON text (RFC 8259, UTF-8, nothing after the value). A refusal is
// a status, never an exception (only running out of memory throws).
// Instantiated for json and ordered_json.
template <class Json>
JsonInput<Json> read_json_input(std::string_view text, JsonReadOptions options = {});

// Lenient body reading: a missing or malformed text, one nested too deeply, or
// one that is not an object, counts as an empty object.
json parse_json_object_leniently(std::string_view text);

// True when no array or object in value lies deeper than max_depth levels.
// Walks without recursion, so it is safe on values built elsewhere, before
// they are copied. Instantiated for json and ordered_json.
template <class Json>
bool nested_within(const Json& value, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace fotaro
