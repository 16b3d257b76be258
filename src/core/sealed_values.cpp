#include "core/sealed_values.h"

#include "core/atomic_file.h"
#include "core/random.h"
#include "core/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

std::mutex fernet_mutex;
std::unique_ptr<Fernet> loaded_fernet;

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
    fs::path temp = key_file.parent_path() / (".secret.key." + random::uuid_hex() + ".tmp");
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

}  // namespace

const Fernet& get_fernet() {
    std::lock_guard lock(fernet_mutex);
    if (!loaded_fernet) {
        const fs::path key_file = storage_paths().key_file;
        if (!fs::exists(key_file)) create_key_file_once(key_file);
        loaded_fernet = std::make_unique<Fernet>(trim_ascii_white_space(read_file_bytes(key_file)));
    }
    return *loaded_fernet;
}

std::string encrypt_value(std::string_view text) { return get_fernet().encrypt(text); }

std::string decrypt_value(std::string_view token) { return get_fernet().decrypt(token); }

void forget_fernet_for_tests() {
    std::lock_guard lock(fernet_mutex);
    loaded_fernet.reset();
}

}  // namespace fotaro
