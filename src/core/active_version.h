#pragma once
// The interface version in use: the active static update's version, or the
// program's own VERSION when none is active. The update manager plugs in here.
#include <functional>
#include <optional>
#include <string>

namespace fotaro {

std::string active_version();
void set_active_version_source(std::function<std::optional<std::string>()> source);

}  // namespace fotaro
