#pragma once
// The system's print service (CUPS on Linux): the printers, the default one,
// whether the scheduler answers, and one job that prints an RGB image at a
// given physical size, centred on each page. Failures of the service throw
// std::runtime_error (PrintServiceUnavailable when it is not running or does
// not answer: every wait on it is bounded by a few seconds); a job the
// printer's driver refuses throws PrintRefused.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro::platform {

// 8-bit RGB pixels, row after row without padding.
struct PrintImage {
    const unsigned char* rgb = nullptr;
    int width = 0;
    int height = 0;
};

// A printer configuration captured earlier: the driver it was made with and
// every option chosen, name → value.
struct DriverProfile {
    std::optional<std::string> driver_version;
    std::map<std::string, std::string> options;
};

struct PrintJob {
    std::string printer;
    std::string title;
    PrintImage image;
    double image_width_pt = 0;  // the image's physical size on paper
    double image_height_pt = 0;
    // The printer's size correction along the page's axes, applied around the
    // page's centre as a transform of the document (the pixels are not resampled).
    double scale_x = 1;
    double scale_y = 1;
    bool landscape = false;
    int copies = 1;  // pages in the document; the device prints each once
    bool color = true;
    double paper_width_mm = 0;  // used without a driver profile
    double paper_height_mm = 0;
    std::optional<DriverProfile> profile;
};

class PrintRefused : public std::runtime_error {
public:
    enum class Reason {
        driver_version,  // the profile was made with another driver
        not_accepted,    // no such paper, or option conflicts the driver cannot resolve
        saved_changed,   // resolving conflicts changed the saved quality, resolution or media type
    };
    PrintRefused(Reason reason, const std::string& detail) : std::runtime_error(detail), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// The scheduler cannot be reached, or it took a connection and did not answer in time.
class PrintServiceUnavailable : public std::runtime_error {
public:
    enum class Reason { not_running, not_answering };
    PrintServiceUnavailable(Reason reason, const std::string& detail) : std::runtime_error(detail), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// Throws PrintServiceUnavailable when the print scheduler cannot be reached
// or does not answer within a few seconds.
void check_print_service();

// False, with the reason in *reason, when check_print_service() fails.
bool print_service_reachable(std::string* reason = nullptr);

// Printer names, without instances, each once, sorted by code point.
std::vector<std::string> printer_names();

// The default printer's name, or empty text when there is none.
std::string default_printer_name();

// The installed driver's version text of a printer (for a PPD queue its
// nickname and file version, else the model and firmware).
std::string printer_driver_version(const std::string& printer);

// The options as the printer's driver accepts them: checked against the PPD's
// constraints (a driverless queue: the printer's own conflicts), resolved
// conflicts applied. Throws PrintRefused (not_accepted) when they cannot be
// resolved, std::runtime_error when the printer cannot be asked.
std::map<std::string, std::string> resolve_printer_options(const std::string& printer,
                                                           const std::map<std::string, std::string>& options);

// Sends the job: one page per copy, the image centred, not scaled to the paper.
// Gives the job id. A failure once the job exists cancels it.
int print_image_job(const PrintJob& job);

}  // namespace fotaro::platform
