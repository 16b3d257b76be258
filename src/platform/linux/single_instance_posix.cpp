#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fotaro::platform {
namespace fs = std::filesystem;
namespace {

constexpr char PRESENT_REQUEST[] = "present\n";

// $XDG_RUNTIME_DIR is private to the user; the shared temp folder gets the
// user id in the name so users do not block one another.
fs::path instance_path(const std::string& name, const char* suffix) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::is_directory(runtime)) return fs::path(runtime) / (name + suffix);
    return fs::temp_directory_path() / (name + "-" + std::to_string(::getuid()) + suffix);
}

bool fill_address(sockaddr_un& address, const fs::path& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    return true;
}

// Only processes of the same user may ask us to do anything.
bool peer_is_same_user(int connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::getuid();
}

// A client gets this long to send its request; an idle one never holds up others.
constexpr int REQUEST_TIMEOUT_SECONDS = 2;
// Requests read at the same time; connections beyond that are turned away.
constexpr int MAX_OPEN_REQUESTS = 8;
std::atomic<int> open_requests{0};

bool read_present_request(int connection) {
    if (!peer_is_same_user(connection)) return false;
    timeval timeout{REQUEST_TIMEOUT_SECONDS, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[sizeof PRESENT_REQUEST] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
        ssize_t n = ::recv(connection, buffer + got, sizeof buffer - 1 - got, 0);
        if (n <= 0) break;  // closed, timed out or failed
        got += static_cast<std::size_t>(n);
    }
    return std::strcmp(buffer, PRESENT_REQUEST) == 0;
}

// Each request is read on a thread of its own, so the listener goes straight
// back to accepting.
void serve_present_requests(int listener, std::function<void()> on_present) {
    while (true) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (open_requests.fetch_add(1) >= MAX_OPEN_REQUESTS) {
            open_requests.fetch_sub(1);
            ::close(connection);
            continue;
        }
        std::thread([connection, on_present] {
            bool asked = read_present_request(connection);
            ::close(connection);
            open_requests.fetch_sub(1);
            if (asked && on_present) on_present();
        }).detach();
    }
}

void start_listener(const std::string& name, std::function<void()> on_present) {
    fs::path socket_path = instance_path(name, ".sock");
    sockaddr_un address;
    if (!fill_address(address, socket_path)) return;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    ::unlink(socket_path.c_str());  // left over from an instance that ended; we hold the lock now
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
        ::close(listener);
        return;
    }
    ::chmod(socket_path.c_str(), 0600);
    std::thread(serve_present_requests, listener, std::move(on_present)).detach();
}

}  // namespace

bool claim_single_instance(const std::string& name, std::function<void()> on_present) {
    fs::path lock_path = instance_path(name, ".lock");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // the check never blocks start-up
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !held_elsewhere;
    }
    // The descriptor stays open for the life of the process: that is the lock.
    start_listener(name, std::move(on_present));
    return true;
}

bool ask_running_instance_to_present(const std::string& name) {
    sockaddr_un address;
    if (!fill_address(address, instance_path(name, ".sock"))) return false;
    int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    bool sent = ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(connection, PRESENT_REQUEST, sizeof PRESENT_REQUEST - 1, MSG_NOSIGNAL) > 0;
    ::close(connection);
    return sent;
}

}  // namespace fotaro::platform
