#include "update/updater_core/updater_log.h"

#include <iostream>
#include <string>

namespace fotaro::updater {
namespace {
LogSink installed_sink;  // set before a run starts; read by the run's one thread
}  // namespace

void set_log_sink(LogSink sink) { installed_sink = std::move(sink); }

namespace {
void log_line(std::string_view level, std::string_view message) {
    if (installed_sink) {
        installed_sink(level, message);
        return;
    }
    std::cerr << "updater - " << level << " - " << message << "\n" << std::flush;
}
}  // namespace

void log_info(std::string_view message) { log_line("INFO", message); }

void log_warning(std::string_view message) { log_line("WARNING", message); }

}  // namespace fotaro::updater
