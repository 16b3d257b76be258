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
    // An INFO line that holds a secret the user's terminal may show but no
    // file may keep: standard error gets message, the log file message with
    // every occurrence of secret replaced by "<hidden>".
    void info_with_secret(std::string_view message, std::string_view secret);

    const std::string& name() const { return name_; }

private:
    std::string format_line(LogLevel level, std::string_view message) const;
    void write_line(LogLevel level, const std::string& file_line, const std::string& stderr_line);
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

// One line for a burst of like events, such as malformed or refused requests
// that a client repeats: the first event is logged, later ones within
// quiet_seconds of the last line are counted, and the next line says how many
// were passed over. Thread-safe.
class BurstLog {
public:
    BurstLog(LogLevel level, double quiet_seconds = 60) : level_(level), quiet_seconds_(quiet_seconds) {}
    void log(std::string_view message);

private:
    const LogLevel level_;
    const double quiet_seconds_;
    std::mutex mutex_;
    double last_line_ = 0;
    bool logged_ = false;
    std::uint64_t passed_over_ = 0;
};

// Attaches logs/app.log to the application logger; called once at start-up.
Logger& setup_logging();

// The process-wide "Fotaro" logger.
Logger& logger();

const char* level_name(LogLevel level);

}  // namespace fotaro
