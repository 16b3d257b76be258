#include "core/logging.h"

#include "core/clock.h"
#include "core/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace fotaro {
namespace fs = std::filesystem;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::ERROR:
            return "ERROR";
    }
    return "INFO";
}

namespace {

// Opens the log for appending (truncated when `truncate`), creating it private
// to the user: log lines name files and tasks of the user.
std::FILE* open_log_file(const fs::path& file, bool truncate) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, "ab");
    if (!stream) ::close(fd);
    return stream;
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger::~Logger() {
    if (stream_) std::fclose(stream_);
}

void Logger::attach_file(const fs::path& file, std::uintmax_t max_bytes, int backup_count) {
    std::lock_guard lock(mutex_);
    if (stream_) std::fclose(stream_);
    file_ = file;
    max_bytes_ = max_bytes;
    backup_count_ = backup_count;
    stream_ = open_log_file(file_, false);
    if (stream_) std::fseek(stream_, 0, SEEK_END);
}

void Logger::set_stderr_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    stderr_enabled_ = enabled;
}

std::string Logger::format_line(LogLevel level, std::string_view message) const {
    std::string line = clock::local_time_text(clock::now());
    line += " - ";
    line += name_;
    line += " - ";
    line += level_name(level);
    line += " - ";
    line += message;
    line += '\n';
    return line;
}

void Logger::log(LogLevel level, std::string_view message) {
    std::string line = format_line(level, message);
    write_line(level, line, line);
}

void Logger::info_with_secret(std::string_view message, std::string_view secret) {
    std::string hidden(message);
    for (std::size_t at = secret.empty() ? std::string::npos : hidden.find(secret); at != std::string::npos;
         at = hidden.find(secret, at))
        hidden.replace(at, secret.size(), "<hidden>");
    write_line(LogLevel::INFO, format_line(LogLevel::INFO, hidden), format_line(LogLevel::INFO, message));
}

void Logger::write_line(LogLevel level, const std::string& file_line, const std::string& stderr_line) {
    std::lock_guard lock(mutex_);
    if (stream_) write_file_line(file_line);
    if (stderr_enabled_ && level >= LogLevel::INFO) {
        std::fwrite(stderr_line.data(), 1, stderr_line.size(), stderr);
        std::fflush(stderr);
    }
}

void Logger::write_file_line(const std::string& line) {
    // Roll over before a line that would take the file past the limit.
    long size = std::ftell(stream_);
    if (max_bytes_ > 0 && size > 0 && static_cast<std::uintmax_t>(size) + line.size() > max_bytes_) rotate();
    if (!stream_) return;
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

void Logger::rotate() {
    std::fclose(stream_);
    std::error_code ignored;
    auto numbered = [this](int n) { return fs::path(file_.string() + "." + std::to_string(n)); };
    fs::remove(numbered(backup_count_), ignored);
    for (int n = backup_count_ - 1; n >= 1; --n) {
        if (fs::exists(numbered(n), ignored)) fs::rename(numbered(n), numbered(n + 1), ignored);
    }
    if (backup_count_ > 0) fs::rename(file_, numbered(1), ignored);
    stream_ = open_log_file(file_, backup_count_ > 0);
}

Logger& logger() {
    static Logger application_logger("Fotaro");
    return application_logger;
}

void BurstLog::log(std::string_view message) {
    std::uint64_t passed_over = 0;
    {
        std::lock_guard lock(mutex_);
        double now = clock::monotonic_seconds();
        if (logged_ && now - last_line_ < quiet_seconds_) {
            ++passed_over_;
            return;
        }
        logged_ = true;
        last_line_ = now;
        passed_over = std::exchange(passed_over_, 0);
    }
    if (passed_over == 0) return logger().log(level_, message);
    logger().log(level_, std::string(message) + " (" + std::to_string(passed_over) + " like it since the last line)");
}

Logger& setup_logging() {
    Logger& log = logger();
    log.attach_file(storage_paths().log_file);
    return log;
}

}  // namespace fotaro
