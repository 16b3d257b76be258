#include "core/sealed_values.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

// A key is 44 characters; blanks around it are allowed, pages of text are not.
constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

std::mutex fernet_mutex;
std::unique_ptr<Fernet> loaded_fernet;  // guarded by fernet_mutex; set once a usable key is read
std::string reported_problem;           // guarded by fernet_mutex; the last problem logged

// What secret.key holds at one look.
struct KeyFile {
    enum State { missing, usable, damaged, unusable } state;
    std::optional<Fernet> fernet;  // when usable
    std::string problem;           // when damaged or unusable, for the log
};

void write_new_file(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Creates secret.key unless it exists. The complete key is written to a
// temporary file first and then linked into place, which fails when another
// process got there first: there is only ever one key, and never half a file.
void create_key_file_once(const fs::path& key_file) {
    fs::path temp = temp_file_for(key_file);
    write_new_file(temp, Fernet::generate_key());
    int linked = ::link(temp.c_str(), key_file.c_str());
    int saved = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && saved != EEXIST)
        throw std::runtime_error("cannot create " + key_file.string() + ": " + std::strerror(saved));
}

// The key text without the line end or blanks an editor or a restored backup
// may have put around it.
std::string_view trim_ascii_white_space(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

KeyFile look_at_key_file(const fs::path& key_file) {
    std::string bytes;
    try {
        bytes = read_file_bytes(key_file, MAX_KEY_FILE_BYTES);
    } catch (const FileTooLarge& error) {
        return {KeyFile::damaged, std::nullopt, error.what()};
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {KeyFile::missing, std::nullopt, ""};
        return {KeyFile::unusable, std::nullopt, error.what()};
    }
    try {
        return {KeyFile::usable, Fernet(trim_ascii_white_space(bytes)), ""};
    } catch (const std::invalid_argument&) {
        return {KeyFile::damaged, std::nullopt, key_file.string() + " holds no key"};
    }
}

// Logs each problem with the key once, not once per value. Call with fernet_mutex held.
void report(const std::string& problem) {
    if (problem == reported_problem) return;
    reported_problem = problem;
    logger().warning("secret.key unusable: " + problem);
}

// The loaded key, else the one the file holds now (created when missing, and
// when `replace_damaged` in place of a file without a key); none when there
// is no usable key, with the reason in problem. Call with fernet_mutex held.
// The replacement is not guarded against another process doing the same at
// the same moment; the single instance keeps that from happening.
const Fernet* current_fernet(bool replace_damaged, std::string& problem) {
    if (loaded_fernet) return loaded_fernet.get();
    const fs::path key_file = storage_paths().key_file;
    try {
        KeyFile file = look_at_key_file(key_file);
        if (file.state == KeyFile::missing) {
            create_key_file_once(key_file);
            file = look_at_key_file(key_file);
        } else if (file.state == KeyFile::damaged && replace_damaged) {
            logger().warning("Replacing secret.key by a new key: " + file.problem);
            write_file_atomic(key_file, Fernet::generate_key());
            file = look_at_key_file(key_file);
        }
        if (file.state == KeyFile::usable) {
            loaded_fernet = std::make_unique<Fernet>(std::move(*file.fernet));
            reported_problem.clear();
            return loaded_fernet.get();
        }
        problem = file.state == KeyFile::missing ? key_file.string() + " is missing after its creation" : file.problem;
    } catch (const std::runtime_error& error) {
        problem = error.what();
    }
    report(problem);
    return nullptr;
}

std::string unavailable_message(const fs::path& key_file) {
    return "无法保存 API Key：加密密钥文件 " + key_file.string() +
           " 无法读取或替换（它可能是文件夹或没有访问权限）。请移走或修复该文件后再试。";
}

}  // namespace

// A loaded key is never changed or dropped (but by tests), so it is used outside the lock.
std::string encrypt_value(std::string_view text) {
    std::string problem;
    const Fernet* fernet = nullptr;
    {
        std::lock_guard lock(fernet_mutex);
        fernet = current_fernet(/*replace_damaged=*/true, problem);
    }
    if (!fernet) throw SealingKeyUnavailable(unavailable_message(storage_paths().key_file), problem);
    return fernet->encrypt(text);
}

std::string decrypt_value(std::string_view token) {
    std::string problem;
    const Fernet* fernet = nullptr;
    {
        std::lock_guard lock(fernet_mutex);
        fernet = current_fernet(/*replace_damaged=*/false, problem);
    }
    if (!fernet) throw InvalidToken();
    return fernet->decrypt(token);
}

void forget_fernet_for_tests() {
    std::lock_guard lock(fernet_mutex);
    loaded_fernet.reset();
    reported_problem.clear();
}

}  // namespace fotaro
