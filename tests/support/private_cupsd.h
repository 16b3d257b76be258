#pragma once
// A CUPS scheduler of the tests' own: configuration, spool, cache and logs in
// a temporary folder, listening on a free loopback port, with the cups-pdf
// queue FotaroPDF. Started once per test binary on first use and stopped by
// its pid when the binary ends; CUPS_SERVER points this process (and the
// tools it runs) at it. The machine's own scheduler is never touched.
#include <filesystem>
#include <string>

namespace fotaro::testing {

class PrivateCupsd {
public:
    // The shared scheduler, started on first use. Empty unavailable() when it runs.
    static PrivateCupsd& shared();
    ~PrivateCupsd();

    // Why the scheduler cannot serve these tests (cups-pdf needs a root
    // scheduler), or empty text.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& server() const { return server_; }
    // Runs a CUPS tool (lpadmin, lpstat...) against this scheduler; its exit status.
    int run(const std::string& command) const;
    // Gives the FotaroPDF queue this PPD (keeping its job-id file names); false when lpadmin failed.
    bool use_ppd(const std::filesystem::path& ppd) const;
    // Gives the queue CUPS-PDF's PPD with two constraints, written into folder:
    // PDF 1.3 at 600 dpi (resolved by falling back to 300 dpi) and PDF 1.4 at
    // 1200 dpi (no resolution). False when lpadmin failed.
    bool use_constrained_ppd(const std::filesystem::path& folder) const;
    // The PDF cups-pdf wrote for the job (waits up to 20 s), or an empty path.
    std::filesystem::path job_pdf(int job_id) const;

private:
    PrivateCupsd();
    void start();

    std::filesystem::path dir_;
    std::string server_;
    std::string unavailable_;
    int pid_ = -1;
};

}  // namespace fotaro::testing
