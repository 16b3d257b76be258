#pragma once
// The addresses of a finished task's result images, wherever the answer keeps
// them: under address members (url, fileUrl, ...) or as plain texts inside
// output containers (files, images, outputs, ...).
#include "core/json_input.h"

#include <string>
#include <vector>

namespace fotaro {

// Every http:// or https:// address in order of first appearance, each once.
// Never throws: a failure is logged as a warning and the addresses found so far
// are the result.
std::vector<std::string> get_result_urls(const ordered_json& answer);

}  // namespace fotaro
