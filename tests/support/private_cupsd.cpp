#include "support/private_cupsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fotaro::testing {
namespace {

namespace fs = std::filesystem;

int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

}  // namespace

PrivateCupsd& PrivateCupsd::shared() {
    static PrivateCupsd cupsd;
    return cupsd;
}

PrivateCupsd::PrivateCupsd() {
    if (geteuid() != 0) {
        unavailable_ = "cups-pdf writes files only for a scheduler running as root; these tests run as a user";
        return;
    }
    if (access("/usr/sbin/cupsd", X_OK) != 0 || access("/usr/lib/cups/backend/cups-pdf", F_OK) != 0) {
        unavailable_ = "cupsd or the cups-pdf backend is not installed (scripts/install-deps.sh --tests)";
        return;
    }
    start();
}

void PrivateCupsd::start() {
    char pattern[] = "/tmp/fotaro-cupsd-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Filters run as the lp user: the folders must be open to it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"spool", "cache", "state", "log", "tmp"}) fs::create_directory(dir_ / sub);
    fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    const int port = free_loopback_port();
    server_ = "127.0.0.1:" + std::to_string(port);
    write_text(dir_ / "cupsd.conf", "Listen " + server_ +
                                        "\nWebInterface No\nBrowsing No\nDefaultAuthType None\nLogLevel info\n"
                                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                        "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
                                        "  </Limit>\n</Policy>\n");
    const std::string d = dir_.string();
    write_text(dir_ / "cups-files.conf", "ServerRoot " + d + "\nStateDir " + d + "/state\nCacheDir " + d +
                                             "/cache\nRequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nAccessLog " +
                                             d + "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                                             "/log/page_log\n");
    // Job ids of its own, so that the PDFs of schedulers of parallel test
    // processes (all written into the same ~/PDF) are told apart.
    write_text(dir_ / "cache" / "job.cache", "NextJobId " + std::to_string(getpid() % 20000 * 100 + 1) + "\n");
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (d + "/cupsd.conf").c_str(), "-s",
              (d + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setenv("CUPS_SERVER", server_.c_str(), 1);
    for (int i = 0; i < 200 && !accepts_connections(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts_connections(port)) {
        unavailable_ = "the private cupsd did not start; see " + d + "/log/error_log";
        return;
    }
    if (run("lpadmin -p FotaroPDF -E -v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd -o Label=1") != 0)
        unavailable_ = "lpadmin could not add the FotaroPDF queue";
}

PrivateCupsd::~PrivateCupsd() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

int PrivateCupsd::run(const std::string& command) const {
    const int status = std::system(("CUPS_SERVER=" + server_ + " " + command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PrivateCupsd::use_ppd(const fs::path& ppd) const {
    return run("lpadmin -p FotaroPDF -P '" + ppd.string() + "' -o Label=1") == 0;
}

bool PrivateCupsd::use_constrained_ppd(const fs::path& folder) const {
    const fs::path ppd = folder / "constrained.ppd";
    fs::copy_file("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd", ppd, fs::copy_options::overwrite_existing);
    std::ofstream(ppd, std::ios::app) << "*cupsUIConstraints res600: \"*PDFVer 1.3 *Resolution 600dpi\"\n"
                                         "*cupsUIResolver res600: \"*Resolution 300dpi\"\n"
                                         "*cupsUIConstraints res1200: \"*PDFVer 1.4 *Resolution 1200dpi\"\n";
    return use_ppd(ppd);
}

fs::path PrivateCupsd::job_pdf(int job_id) const {
    const std::string completed =
        "lpstat -W completed -o FotaroPDF | grep -q '^FotaroPDF-" + std::to_string(job_id) + " '";
    for (int i = 0; i < 200 && run(completed) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const passwd* user = getpwuid(geteuid());
    const fs::path out = fs::path(user ? user->pw_dir : "/root") / "PDF";
    const std::string prefix = "job_" + std::to_string(job_id) + "-";
    std::error_code error;
    for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0 && it->path().extension() == ".pdf") return it->path();
    return {};
}

}  // namespace fotaro::testing
