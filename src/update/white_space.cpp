#include "update/white_space.h"

#include "core/text.h"

namespace fotaro::update {

std::string_view trim_white_space(std::string_view text) { return trim_unicode_white_space(text); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace fotaro::update
