#pragma once
// The application log. The "Fotaro" logger writes DEBUG and above to
// logs/app.log (rotated at 5 MiB, three old files kept) and INFO and above to
// standard error, each line "time - name - LEVEL - message". Components with a
// logger of their own write to standard error only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace fotaro {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

class Logger {
public:
    explicit Logger(std::string name);
    ~Logger();

    // Adds the rotating file output (DEBUG and above).
    void attach_file(const std::filesystem::path& file, std::uintmax_t max_bytes = 5242880, int backup_count = 3);
    void set_stderr_enabled(bool enabled);

    void log(LogLevel level, std::string_view message);
    void debug(std::string_view message) { log(LogLevel::DEBUG, message); }
    void info(std::string_view message) { log(LogLevel::INFO, message); }
    void warning(std::string_view message) { log(LogLevel::WARNING, message); }
    void error(std::string_view message) { log(LogLevel::ERROR, message); }

    const std::string& name() const { return name_; }

private:
    std::string format_line(LogLevel level, std::string_view message) const;
    void write_file_line(const std::string& line);
    void rotate();

    std::string name_;
    std::mutex mutex_;
    bool stderr_enabled_ = true;
    std::filesystem::path file_;
    std::uintmax_t max_bytes_ = 0;
    int backup_count_ = 0;
    std::FILE* stream_ = nullptr;
};

// Attaches logs/app.log to the application logger; called once at start-up.
Logger& setup_logging();

// The process-wide "Fotaro" logger.
Logger& logger();

const char* level_name(LogLevel level);

}  // namespace fotaro
