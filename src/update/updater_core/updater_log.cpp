#include "update/updater_core/updater_log.h"

#include <iostream>
#include <string>

namespace fotaro::updater {
namespace {
LogSink installed_sink;  // set before a run starts; read by the run's one thread
}  // namespace

void set_log_sink(LogSink sink) { installed_sink = std::move(sink); }

void log_warning(std::string_view message) {
    if (installed_sink) {
        installed_sink("WARNING", message);
        return;
    }
    std::cerr << "updater - WARNING - " << message << "\n" << std::flush;
}

}  // namespace fotaro::updater
