#pragma once
// Progress members of RunningHub answers: percentages given as fractions, as
// numbers or as texts with a percent sign, and the name of the workflow node at
// work, wherever they sit in an answer.
#include "core/json_input.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace fotaro {

namespace detail {

// A percentage from 0 to 100, or nothing for a value that is not one. Numbers
// (true and false as 1 and 0) from 0 to 1 are fractions; text is read as a
// decimal number after dropping blanks and '%', and a text that carried '%' is
// a percentage even when it is 1 or less ("1%" is 1, "1" is 100). Below 0 gives
// 0, above 100 gives 100, the rest rounds to the nearest integer, halves to even.
std::optional<int> coerce_percent(const ordered_json& value);

// The percentage of an answer: the top-level percent, progress, percentage or
// process member, else the first such member (or currentProgress) anywhere.
std::optional<int> extract_real_percent(const ordered_json& answer);

// The trimmed name of the node at work: the first non-empty text or number under
// currentNode, currentNodeName, nodeName, node, stage or step anywhere; else empty.
std::string extract_current_node(const ordered_json& answer);

// The first member of names (exact spelling, in this order) that gives a
// percentage, looked up at the top level of an object and then inside its
// `data` object.
std::optional<int> pick_first_percent(const ordered_json& value, std::initializer_list<const char*> names);

}  // namespace detail
}  // namespace fotaro
