#pragma once
// The state of a RunningHub task, read from answers of any shape: a bare text,
// one of several members, or a member buried in nested objects.
#include "core/json_input.h"

#include <string>

namespace fotaro {

// Normalised states; any other non-empty state is passed on in capitals and
// the empty text means that no state was found.
inline constexpr const char* TASK_QUEUED = "QUEUED";
inline constexpr const char* TASK_PROCESSING = "PROCESSING";
inline constexpr const char* TASK_SUCCESS = "SUCCESS";
inline constexpr const char* TASK_FAILED = "FAILED";
inline constexpr const char* TASK_CANCELLED = "CANCELLED";

namespace detail {

// The value's text, trimmed, mapped by the first group of tokens it contains
// (queued, processing, success, failed, cancelled, in that order); text that
// contains none is given back in capitals.
std::string normalize_task_state(const ordered_json& value);

// The state of a task answer: a text answer itself, a text `data`, FAILED for a
// non-zero `code`, then the first of the usual state members at the top level
// (a top-level "success" message giving way to a state member deeper down)
// and finally anywhere in the answer. Empty when none gives a state.
std::string extract_task_state(const ordered_json& answer);

}  // namespace detail
}  // namespace fotaro
