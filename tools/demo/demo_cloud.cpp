#include "demo_cloud.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/json_input.h"
#include "core/storage.h"
#include "demo_mode.h"
#include "runninghub_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fotaro::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds TICK{250};
constexpr std::chrono::seconds START_WAIT{20};

fs::path lock_file(const fs::path& data_dir) { return data_dir / "demo-cloud.lock"; }

// This program's descriptor of the lock file; -1 until attach_cloud.
int held_lock = -1;

std::optional<CloudRecord> read_record(const fs::path& data_dir) {
    try {
        const fs::path file = cloud_record_file(data_dir);
        if (!fs::exists(file)) return std::nullopt;
        const JsonInput<json> input = read_json_input<json>(read_file_bytes(file, 64 * 1024));
        if (input.status != JsonInputStatus::object) return std::nullopt;
        const json& value = input.value;
        CloudRecord record{value.value("pid", 0), value.value("port", 0), value.value("ca_file", ""),
                           value.value("workflow_id", ""), value.value("task_ms", 0LL)};
        if (record.pid <= 0 || record.port <= 0 || record.port > 65535 || record.ca_file.empty()) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;  // half a record or a foreign file: replaced like a stale one
    }
}

void write_record(const fs::path& data_dir, const CloudRecord& record) {
    const json value = {{"pid", record.pid},
                        {"port", record.port},
                        {"ca_file", record.ca_file},
                        {"workflow_id", record.workflow_id},
                        {"task_ms", record.task_ms}};
    write_file_atomic(cloud_record_file(data_dir), value.dump(2));
}

// Whether pid is a live cloud process (not a zombie, not a reused pid of another program).
bool is_cloud_process(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string command{std::istreambuf_iterator<char>(in), {}};
    return command.find(std::string(CLOUD_ARGUMENT) + '\0') != std::string::npos;
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool is_live(const std::optional<CloudRecord>& record) {
    return record && is_cloud_process(record->pid) && accepts_connections(record->port);
}

int open_lock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("demo cloud: cannot open " + file.string());
    return fd;
}

// Whether any demo program holds the lock (a probe that takes and drops it at once).
bool has_holder(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(fd, LOCK_UN);
    return false;
}

// Starts the cloud in a session of its own (a terminal's Ctrl-C or hang-up of
// the program leaves it running); its output goes to demo-cloud.log.
int spawn_cloud(const fs::path& data_dir, const fs::path& program, std::chrono::milliseconds task_time) {
    std::vector<std::string> argv_text = {program.string(), CLOUD_ARGUMENT, data_dir.string(),
                                          std::to_string(task_time.count())};
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string log = (data_dir / "demo-cloud.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("demo cloud: cannot start " + program.string());
    return pid;
}

// Whether our child pid has ended (reaping it).
bool child_ended(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

CloudRecord wait_for_cloud(const fs::path& data_dir, int pid) {
    const double deadline = clock::monotonic_seconds() + double(START_WAIT.count());
    while (clock::monotonic_seconds() < deadline) {
        const std::optional<CloudRecord> record = read_record(data_dir);
        if (record && record->pid == pid && accepts_connections(record->port)) return *record;
        if (child_ended(pid)) break;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    throw std::runtime_error("demo cloud did not start; see " + (data_dir / "demo-cloud.log").string());
}

// Ends the cloud process pid, if it is one, and waits (bounded) until it has gone.
void end_cloud(int pid) {
    if (!is_cloud_process(pid)) return;
    ::kill(pid, SIGTERM);
    const double deadline = clock::monotonic_seconds() + 5;
    while (is_cloud_process(pid) && !child_ended(pid) && clock::monotonic_seconds() < deadline)
        std::this_thread::sleep_for(20ms);
}

}  // namespace

fs::path cloud_record_file(const fs::path& data_dir) { return data_dir / "demo-cloud.json"; }

int cloud_main(const fs::path& data_dir, std::chrono::milliseconds task_time) {
    // End signals are waited for in this thread only; the server threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        create_private_directory(data_dir);
        runninghub_sim::Simulator simulator;
        runninghub_sim::start_demo_mode(simulator, task_time);
        const int lock = open_lock(lock_file(data_dir));
        write_record(data_dir, {::getpid(), simulator.port(), simulator.ca_file().string(), simulator.workflow_id(),
                                task_time.count()});
        std::cerr << "demo cloud " << ::getpid() << " at " << simulator.base_url() << ", tasks of " << task_time.count()
                  << " ms" << std::endl;
        const timespec tick{0, long(std::chrono::nanoseconds(TICK).count())};
        double unheld_since = -1;  // monotonic seconds; -1 while a demo program holds the lock
        while (::sigtimedwait(&signals, nullptr, &tick) < 0) {
            const std::optional<CloudRecord> record = read_record(data_dir);
            if (!record || record->pid != ::getpid()) {
                std::cerr << "demo cloud: the record no longer names this process; ending" << std::endl;
                return 0;
            }
            if (has_holder(lock)) {
                unheld_since = -1;
            } else if (unheld_since < 0) {
                unheld_since = clock::monotonic_seconds();
            } else if (clock::monotonic_seconds() - unheld_since >= std::chrono::duration<double>(CLOUD_IDLE).count()) {
                std::cerr << "demo cloud: no demo program for " << CLOUD_IDLE.count() << " min; ending" << std::endl;
                break;
            }
        }
        if (const std::optional<CloudRecord> record = read_record(data_dir); record && record->pid == ::getpid())
            fs::remove(cloud_record_file(data_dir));
    } catch (const std::exception& error) {
        std::cerr << "demo cloud failed: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

CloudRecord attach_cloud(const fs::path& data_dir, const fs::path& program, std::chrono::milliseconds task_time,
                         bool may_replace) {
    create_private_directory(data_dir);
    // Held while looking and starting, so that two programs starting at once start one cloud.
    const int start = open_lock(data_dir / "demo-cloud.start");
    ::flock(start, LOCK_EX);
    if (held_lock < 0) held_lock = open_lock(lock_file(data_dir));
    const bool others = has_holder(held_lock);
    ::flock(held_lock, LOCK_SH);
    std::optional<CloudRecord> record = read_record(data_dir);
    try {
        if (is_live(record) && record->task_ms != task_time.count() && may_replace && !others) {
            end_cloud(record->pid);
            record.reset();
        }
        if (!is_live(record)) record = wait_for_cloud(data_dir, spawn_cloud(data_dir, program, task_time));
    } catch (...) {
        ::close(start);
        throw;
    }
    ::close(start);
    return *record;
}

void stop_cloud(const fs::path& data_dir, const CloudRecord& cloud) {
    if (held_lock >= 0) {
        ::close(held_lock);
        held_lock = -1;
    }
    const int lock = open_lock(lock_file(data_dir));
    const bool used = has_holder(lock);
    ::close(lock);
    if (!used) end_cloud(cloud.pid);  // else another demo program still runs on it
}

}  // namespace fotaro::demo
