#pragma once
// Walks over RunningHub answers, whose members sit at changing depths. Answers
// are read as ordered_json so that "the first member found" means the first in
// the document. The walks keep their own stack instead of recursing.
#include "core/json_input.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fotaro {

// A member's name as the searches compare it: without '-' and '_', in lower case.
std::string field_search_name(std::string_view name);

// Text trimmed of surrounding blanks.
std::string trim_blanks(std::string_view text);

// The decimal number that makes up the whole text (a leading '+' allowed, no
// blanks), or nothing.
std::optional<double> read_decimal_number(std::string_view text);

// A value as text: text as it is, null as empty text, anything else as its
// compact JSON text (true, 12, 0.5, {"a":1}).
std::string json_text(const ordered_json& value);

// Calls visit(name, value, parent_state) for every value below root, depth
// first in document order, each value before the values inside it. name points
// to the member name of an object member and is null for an array element;
// parent_state is what visit returned for the enclosing container (root_state
// for root's own children), and what visit returns is handed to the children of
// value.
template <class State, class Visit>
void walk_json(const ordered_json& root, const State& root_state, Visit&& visit) {
    struct Frame {
        const ordered_json* container;
        ordered_json::const_iterator next;
        State state;
    };
    std::vector<Frame> stack;
    if (root.is_structured()) stack.push_back({&root, root.cbegin(), root_state});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.container->cend()) {
            stack.pop_back();
            continue;
        }
        const auto member = top.next++;
        const std::string* name = top.container->is_object() ? &member.key() : nullptr;
        State state = visit(name, *member, top.state);
        if (member->is_structured()) stack.push_back({&*member, member->cbegin(), std::move(state)});
    }
}

struct JsonField {
    const std::string* name;
    const ordered_json* value;
};

namespace detail {

// Every (member name, member value) pair at every depth, in walk order: for each
// member of an object first the pair, then the pairs inside its value; array
// elements give no pair of their own. The pointers point into value.
std::vector<JsonField> iter_json_fields(const ordered_json& value);

}  // namespace detail

// The first pair in walk order whose search name is one of names (given in
// search form) and that accept takes; null value when there is none.
template <class Accept>
JsonField find_json_field(const ordered_json& value, std::initializer_list<std::string_view> names, Accept&& accept) {
    for (const JsonField& field : detail::iter_json_fields(value)) {
        const std::string name = field_search_name(*field.name);
        for (std::string_view wanted : names) {
            if (name == wanted && accept(*field.value)) return field;
        }
    }
    return {nullptr, nullptr};
}

}  // namespace fotaro
