#include "core/json_input.h"

#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fotaro {
namespace {

// Builds the document from nlohmann's SAX events (its SAX parser keeps its own
// state in a vector, not on the call stack). Open arrays and objects wait on a
// stack of at most MAX_JSON_DEPTH entries; a finished one moves into its parent.
template <class Json>
class DocumentBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit DocumentBuilder(JsonReadOptions options) : options_(options) { open_.reserve(MAX_JSON_DEPTH); }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t& text) {
        if (options_.keep_big_integer_digits && text.find_first_of(".eE") == string_t::npos)
            return add(Json::binary(binary_t(std::vector<std::uint8_t>(text.begin(), text.end()))));
        return add(Json(value));
    }
    bool string(string_t& value) { return add(Json(std::move(value))); }
    bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& key) {
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const typename Json::exception& error) {
        if (problem_.empty()) problem_ = error.what();
        return false;
    }

    Json& document() { return document_; }
    const std::string& problem() const { return problem_; }

private:
    static constexpr bool KEEPS_ORDER = std::is_same_v<Json, ordered_json>;
    using Object = typename Json::object_t;

    struct Open {
        Json value;
        string_t key;  // of the member whose value comes next
        // Position of each key in an ordered object: ordered_map only scans.
        std::unordered_map<string_t, std::size_t> positions;
    };

    bool open(Json container) {
        if (open_.size() == MAX_JSON_DEPTH) {
            problem_ = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
            return false;
        }
        open_.push_back(Open{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Json finished = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(finished));
    }

    bool add(Json value) {
        if (open_.empty()) {
            document_ = std::move(value);
        } else if (open_.back().value.is_array()) {
            open_.back().value.template get_ref<typename Json::array_t&>().push_back(std::move(value));
        } else {
            add_member(open_.back(), std::move(value));
        }
        return true;
    }

    // The last occurrence of a key counts.
    static void add_member(Open& parent, Json value) {
        Object& object = parent.value.template get_ref<Object&>();
        if constexpr (KEEPS_ORDER) {
            auto& members = static_cast<typename Object::Container&>(object);
            auto [position, added] = parent.positions.try_emplace(parent.key, members.size());
            if (added)
                members.emplace_back(std::move(parent.key), std::move(value));
            else
                members[position->second].second = std::move(value);
        } else {
            object[std::move(parent.key)] = std::move(value);
        }
    }

    JsonReadOptions options_;
    std::vector<Open> open_;
    Json document_;
    std::string problem_;
};

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

template <class Json>
JsonInput<Json> read_json_input(std::string_view text, JsonReadOptions options) {
    JsonInput<Json> input;
    if (is_blank(text)) {
        input.problem = "no JSON text";
        return input;
    }
    DocumentBuilder<Json> builder(options);
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
        input.status = JsonInputStatus::malformed;
        input.problem = builder.problem();
        return input;
    }
    input.value = std::move(builder.document());
    input.status = input.value.is_object() ? JsonInputStatus::object : JsonInputStatus::not_object;
    return input;
}

json parse_json_object_leniently(std::string_view text) {
    JsonInput<json> input = read_json_input<json>(text);
    return input.status == JsonInputStatus::object ? std::move(input.value) : json::object();
}

template <class Json>
bool nested_within(const Json& value, std::size_t max_depth) {
    // Each entry is a value and the levels of the arrays and objects around it.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, around] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        if (around == max_depth) return false;
        for (const Json& item : *current) pending.emplace_back(&item, around + 1);
    }
    return true;
}

template JsonInput<json> read_json_input<json>(std::string_view, JsonReadOptions);
template JsonInput<ordered_json> read_json_input<ordered_json>(std::string_view, JsonReadOptions);
template bool nested_within<json>(const json&, std::size_t);
template bool nested_within<ordered_json>(const ordered_json&, std::size_t);

}  // namespace fotaro
