#pragma once
// Lines the transaction core adds to the updater's log. The updater program
// routes them into its own log (updater.log and standard error); until it sets
// a sink they go to standard error.
#include <functional>
#include <string_view>

namespace fotaro::updater {

// Gets the level ("WARNING", ...) and the message of each line.
using LogSink = std::function<void(std::string_view level, std::string_view message)>;

// Installs the process-wide sink (empty: standard error). Call before a
// transaction runs, not during one.
void set_log_sink(LogSink sink);

void log_info(std::string_view message);
void log_warning(std::string_view message);

}  // namespace fotaro::updater
