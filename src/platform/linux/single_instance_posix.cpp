#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

namespace fotaro::platform {
namespace fs = std::filesystem;
namespace {

// A request is "present\n", optionally followed by "open <absolute path>\n".
// An instance that knows only the first line still presents its windows.
constexpr std::string_view PRESENT_REQUEST = "present\n";
constexpr std::string_view OPEN_PREFIX = "open ";
constexpr std::size_t MAX_REQUEST_BYTES = PRESENT_REQUEST.size() + OPEN_PREFIX.size() + MAX_HANDED_PATH_BYTES + 1;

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

// Receives into buffer until it holds more than `after` bytes and a line end
// beyond them, or the peer closes, the time-out passes or MAX_REQUEST_BYTES came.
void receive_line(int connection, std::string& buffer, std::size_t after) {
    char chunk[512];
    while (buffer.size() < MAX_REQUEST_BYTES &&
           (buffer.size() <= after || buffer.find('\n', after) == std::string::npos)) {
        ssize_t n = ::recv(connection, chunk, std::min(sizeof chunk, MAX_REQUEST_BYTES - buffer.size()), 0);
        if (n <= 0) return;  // closed, timed out or failed
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The path of an "open" line after the present line; empty when there is none
// or it is no absolute path.
std::string opened_path_of(std::string_view rest) {
    std::size_t end = rest.find('\n');
    if (!rest.starts_with(OPEN_PREFIX) || end == std::string_view::npos) return "";
    std::string_view path = rest.substr(OPEN_PREFIX.size(), end - OPEN_PREFIX.size());
    return path.starts_with('/') && path.size() <= MAX_HANDED_PATH_BYTES ? std::string(path) : "";
}

// Presents as soon as the present line is there, then waits for the optional path.
void serve_request(int connection, const std::function<void()>& on_present,
                   const std::function<void(const std::string&)>& on_open) {
    if (!peer_is_same_user(connection)) return;
    timeval timeout{REQUEST_TIMEOUT_SECONDS, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string buffer;
    receive_line(connection, buffer, 0);
    if (!std::string_view(buffer).starts_with(PRESENT_REQUEST)) return;
    if (on_present) on_present();
    receive_line(connection, buffer, PRESENT_REQUEST.size());
    std::string path = opened_path_of(std::string_view(buffer).substr(PRESENT_REQUEST.size()));
    if (!path.empty() && on_open) on_open(path);
}

// Each request is read on a thread of its own, so the listener goes straight
// back to accepting.
void serve_requests(int listener, std::function<void()> on_present, std::function<void(const std::string&)> on_open) {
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
        std::thread([connection, on_present, on_open] {
            serve_request(connection, on_present, on_open);
            ::close(connection);
            open_requests.fetch_sub(1);
        }).detach();
    }
}

void start_listener(const std::string& name, std::function<void()> on_present,
                    std::function<void(const std::string&)> on_open) {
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
    std::thread(serve_requests, listener, std::move(on_present), std::move(on_open)).detach();
}

bool send_all(int connection, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool claim_single_instance(const std::string& name, std::function<void()> on_present,
                           std::function<void(const std::string& path)> on_open) {
    fs::path lock_path = instance_path(name, ".lock");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // the check never blocks start-up
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !held_elsewhere;
    }
    // The descriptor stays open for the life of the process: that is the lock.
    start_listener(name, std::move(on_present), std::move(on_open));
    return true;
}

bool ask_running_instance_to_present(const std::string& name, const std::string& opened_path) {
    std::string request(PRESENT_REQUEST);
    if (opened_path.starts_with('/') && opened_path.size() <= MAX_HANDED_PATH_BYTES &&
        opened_path.find_first_of("\r\n") == std::string::npos)
        request += std::string(OPEN_PREFIX) + opened_path + "\n";
    sockaddr_un address;
    if (!fill_address(address, instance_path(name, ".sock"))) return false;
    int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    bool sent = ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                send_all(connection, request);
    ::close(connection);
    return sent;
}

}  // namespace fotaro::platform
