#pragma once
// A private X server for tests that open windows: starts Xvfb on a free display
// number, points DISPLAY at it and takes it down with the test process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fotaro::testing {

class XvfbDisplay {
public:
    XvfbDisplay() {
        // Low display numbers are what people and other tools use; start higher,
        // spread by process, and move on while a number is taken.
        for (int attempt = 0, number = 100 + ::getpid() % 400; attempt < 50; ++attempt, ++number)
            if (start(number)) {
                display_ = ":" + std::to_string(number);
                ::setenv("DISPLAY", display_.c_str(), 1);
                ::unsetenv("WAYLAND_DISPLAY");
                ::setenv("GDK_BACKEND", "x11", 1);
                return;
            }
        throw std::runtime_error("Xvfb did not start");
    }
    ~XvfbDisplay() { stop(); }
    // Takes the server down, as when the display goes away under its clients.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return display_; }

    // One server for the whole test process: GTK opens its display only once.
    static XvfbDisplay& shared() {
        static XvfbDisplay display;
        return display;
    }

private:
    // Starts Xvfb on the display; true once it accepts connections (Xvfb
    // reports that through -displayfd), false when it gave up, e.g. when the
    // display is taken.
    bool start(int number) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string display = ":" + std::to_string(number);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string reported;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') reported += c;
        ::close(fds[0]);
        if (reported == std::to_string(number)) return true;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        return false;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace fotaro::testing
