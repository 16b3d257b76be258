// CUPS: destinations through cupsGetDests2, jobs through the destination API
// with a PDF that cairo streams into the job.
#include "platform/printing.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

// The PPD functions are the only way to a PPD queue's constraints and resolvers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace fotaro::platform {
namespace {

// Options a conflict resolution must not change on a saved profile.
constexpr const char* SAVED_QUALITY_OPTIONS[] = {"Resolution", "print-quality", "cupsPrintQuality", "MediaType",
                                                 "media-type"};

struct Dests {
    int count = 0;
    cups_dest_t* list = nullptr;
    ~Dests() { cupsFreeDests(count, list); }
};

struct Options {
    int count = 0;
    cups_option_t* list = nullptr;
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { cupsFreeOptions(count, list); }
    void set(const std::string& name, const std::string& value) {
        count = cupsAddOption(name.c_str(), value.c_str(), count, &list);
    }
    std::string get(const char* name) const {
        const char* value = cupsGetOption(name, count, list);
        return value ? value : "";
    }
};

struct DestDeleter {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct InfoDeleter {
    void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
struct HttpDeleter {
    void operator()(http_t* http) const { httpClose(http); }
};
struct PpdDeleter {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};

std::string last_error() { return cupsLastErrorString() ? cupsLastErrorString() : "unknown CUPS error"; }

// The scheduler's address for log lines: its socket path or host:port.
std::string scheduler_address() {
    const std::string server = cupsServer();
    return server.front() == '/' ? server : server + ":" + std::to_string(ippPort());
}

// Bounds of every wait on the scheduler. CUPS's own waits add up to two
// minutes on a scheduler that accepts connections and never answers.
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr int PROBE_TIMEOUT_MS = 3000;    // for the first answer of a scheduler that took the connection
constexpr double QUESTION_TIMEOUT_S = 4;  // no progress for this long ends a question
constexpr double JOB_TIMEOUT_S = 8;       // and a job's transfer

// A connection to the scheduler whose waits give up after the timeout
// without progress. Not movable: CUPS keeps a pointer to it for the timeout callback.
class Scheduler {
public:
    explicit Scheduler(double timeout_s)
        : http_(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, CONNECT_TIMEOUT_MS,
                             nullptr)) {
        if (!http_)
            throw PrintServiceUnavailable(
                PrintServiceUnavailable::Reason::not_running,
                "cannot connect to the CUPS scheduler at " + scheduler_address() + ": " + last_error());
        httpSetTimeout(http_.get(), timeout_s, give_up, this);
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    http_t* get() const { return http_.get(); }

    // The failure of the last call: PrintServiceUnavailable when it waited in
    // vain, else std::runtime_error with what and CUPS's reason.
    [[noreturn]] void fail(const std::string& what) const {
        if (timed_out_)
            throw PrintServiceUnavailable(PrintServiceUnavailable::Reason::not_answering,
                                          what + ": the CUPS scheduler at " + scheduler_address() + " does not answer");
        // CUPS reports errno's text when the request itself failed, "Success" when errno was 0.
        const std::string reason = last_error();
        throw std::runtime_error(what + ": " + (reason == "Success" ? "the scheduler gave no usable answer" : reason));
    }
    bool timed_out() const { return timed_out_; }

private:
    static int give_up(http_t*, void* self) {
        static_cast<Scheduler*>(self)->timed_out_ = true;
        return 0;
    }
    std::unique_ptr<http_t, HttpDeleter> http_;
    mutable bool timed_out_ = false;  // set by the timeout callback during a call
};

std::unique_ptr<cups_dest_t, DestDeleter> named_dest(const Scheduler& scheduler, const std::string& printer) {
    std::unique_ptr<cups_dest_t, DestDeleter> dest(cupsGetNamedDest(scheduler.get(), printer.c_str(), nullptr));
    if (!dest) scheduler.fail("printer " + printer + " not found");
    return dest;
}

// The queue's PPD file, removed when done; empty when the queue has none.
class QueuePpd {
public:
    QueuePpd(const Scheduler& scheduler, const std::string& printer) {
        const char* file = cupsGetPPD2(scheduler.get(), printer.c_str());
        if (!file && scheduler.timed_out()) scheduler.fail("reading the PPD of " + printer);
        if (!file) return;
        path_ = file;
        ppd_.reset(ppdOpenFile(file));
    }
    ~QueuePpd() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    QueuePpd(const QueuePpd&) = delete;
    QueuePpd& operator=(const QueuePpd&) = delete;
    ppd_file_t* get() const { return ppd_.get(); }

private:
    std::string path_;
    std::unique_ptr<ppd_file_t, PpdDeleter> ppd_;
};

std::string dest_option(const cups_dest_t* dest, const char* name) {
    const char* value = cupsGetOption(name, dest->num_options, dest->options);
    return value ? value : "";
}

std::string driver_version_of(const cups_dest_t* dest, const QueuePpd& ppd) {
    if (ppd.get()) {
        const std::string nick = ppd.get()->nickname ? ppd.get()->nickname : "";
        ppd_attr_t* version = ppdFindAttr(ppd.get(), "FileVersion", nullptr);
        return nick + (version && version->value ? " " + std::string(version->value) : "");
    }
    const std::string model = dest_option(dest, "printer-make-and-model");
    const std::string firmware = dest_option(dest, "printer-firmware-string-version");
    return firmware.empty() ? model : model + " " + firmware;
}

bool custom_sizes_allowed(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
    ipp_attribute_t* media = cupsFindDestSupported(http, dest, info, CUPS_MEDIA);
    for (int i = 0; media && i < ippGetCount(media); ++i) {
        const char* value = ippGetString(media, i, nullptr);
        if (value && std::strncmp(value, "custom_min_", 11) == 0) return true;
    }
    return false;
}

// Sizes in hundredths of a millimetre that differ by at most this are the same paper
// (the tables round inch sizes to the nearest hundredth).
constexpr int SAME_SIZE_TOLERANCE = 50;

// Whether a media size is w × h, either way round. cupsGetDestMediaBySize and
// ByName can answer with another size (a PPD queue's largest page for a size
// it has no page for), so every answer is checked against what was asked.
bool has_size(const cups_size_t& size, int w, int h) {
    const auto near = [](int a, int b) { return std::abs(a - b) <= SAME_SIZE_TOLERANCE; };
    return (near(size.width, w) && near(size.length, h)) || (near(size.width, h) && near(size.length, w));
}

cups_size_t custom_media(int w, int h) {
    cups_size_t size{};
    std::snprintf(size.media, sizeof size.media, "Custom.%gx%gmm", w / 100.0, h / 100.0);
    size.width = w;
    size.length = h;
    return size;
}

// The media keyword and its size for the paper: borderless first, then with
// margins, then a custom size when the printer takes custom sizes.
cups_size_t media_for_paper(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, double width_mm, double height_mm) {
    const int w = int(std::lround(std::min(width_mm, height_mm) * 100));
    const int h = int(std::lround(std::max(width_mm, height_mm) * 100));
    cups_size_t size{};
    for (unsigned flags : {unsigned(CUPS_MEDIA_FLAGS_BORDERLESS), unsigned(CUPS_MEDIA_FLAGS_DEFAULT)})
        if (cupsGetDestMediaBySize(http, dest, info, w, h, flags, &size) && has_size(size, w, h)) return size;
    if (!custom_sizes_allowed(http, dest, info))
        throw PrintRefused(PrintRefused::Reason::not_accepted, "no media of the paper size");
    return custom_media(w, h);
}

// The size a media name stands for by itself: a standard or PPD name, or a
// custom size such as Custom.100x100mm; nullopt when the name says nothing.
std::optional<std::pair<int, int>> named_size(const std::string& name) {
    pwg_media_t* known = pwgMediaForPWG(name.c_str());
    if (!known) known = pwgMediaForLegacy(name.c_str());
    if (!known) known = pwgMediaForPPD(name.c_str());
    if (!known) return std::nullopt;
    return std::pair(known->width, known->length);
}

cups_size_t media_by_name(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, const std::string& name) {
    const auto expected = named_size(name);
    cups_size_t size{};
    if (cupsGetDestMediaByName(http, dest, info, name.c_str(), CUPS_MEDIA_FLAGS_DEFAULT, &size) &&
        (!expected || has_size(size, expected->first, expected->second)))
        return size;
    // A keyword of the driver's own (a PPD page size), or a size the answer got wrong.
    if (!expected) throw PrintRefused(PrintRefused::Reason::not_accepted, "the printer has no media " + name);
    if (std::strncmp(name.c_str(), "Custom.", 7) == 0) return custom_media(expected->first, expected->second);
    std::snprintf(size.media, sizeof size.media, "%s", name.c_str());
    size.width = expected->first;
    size.length = expected->second;
    return size;
}

// The printer's capabilities. The queues are the scheduler's own, so jobs
// and questions go to the scheduler.
std::unique_ptr<cups_dinfo_t, InfoDeleter> dest_info(const Scheduler& scheduler, cups_dest_t* dest) {
    std::unique_ptr<cups_dinfo_t, InfoDeleter> info(cupsCopyDestInfo(scheduler.get(), dest));
    if (!info) scheduler.fail("cannot read the printer's capabilities");
    return info;
}

// Lets the driver's constraints check the options; resolved changes are
// applied to options.
void validate_options(const QueuePpd& ppd, http_t* http, cups_dest_t* dest, cups_dinfo_t* info, Options& options) {
    if (ppd.get()) {
        ppdMarkDefaults(ppd.get());
        cupsMarkOptions(ppd.get(), options.count, options.list);
        if (!cupsResolveConflicts(ppd.get(), nullptr, nullptr, &options.count, &options.list))
            throw PrintRefused(PrintRefused::Reason::not_accepted, "unresolvable option conflicts");
        return;
    }
    int conflicts = 0, resolved = 0;
    cups_option_t *conflict_list = nullptr, *resolved_list = nullptr;
    const int status = cupsCopyDestConflicts(http, dest, info, options.count, options.list, nullptr, nullptr,
                                             &conflicts, &conflict_list, &resolved, &resolved_list);
    cupsFreeOptions(conflicts, conflict_list);
    if (status == -1 || (status == 1 && resolved == 0)) {
        cupsFreeOptions(resolved, resolved_list);
        throw PrintRefused(PrintRefused::Reason::not_accepted, "unresolvable option conflicts");
    }
    for (int i = 0; i < resolved; ++i) options.set(resolved_list[i].name, resolved_list[i].value);
    cupsFreeOptions(resolved, resolved_list);
}

cairo_status_t write_to_job(void* closure, const unsigned char* data, unsigned int length) {
    http_t* http = static_cast<http_t*>(closure);
    return cupsWriteRequestData(http, reinterpret_cast<const char*>(data), length) == HTTP_STATUS_CONTINUE
               ? CAIRO_STATUS_SUCCESS
               : CAIRO_STATUS_WRITE_ERROR;
}

// The image as a cairo surface, marked so the PDF embeds it once for all pages.
cairo_surface_t* image_surface(const PrintImage& image) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
        const unsigned char* in = image.rgb + std::size_t(y) * image.width * 3;
        for (int x = 0; x < image.width; ++x, in += 3) row[x] = (std::uint32_t(in[0]) << 16) | (in[1] << 8) | in[2];
    }
    cairo_surface_mark_dirty(surface);
    static const unsigned char id[] = "fotaro-print-image";
    cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_UNIQUE_ID, id, sizeof id - 1, nullptr, nullptr);
    return surface;
}

// The document: one page of page_w × page_h points per copy, the image centred.
void stream_pdf(http_t* http, const PrintJob& job, double page_w, double page_h) {
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(write_to_job, http, page_w, page_h);
    cairo_surface_t* image = image_surface(job.image);
    cairo_t* cr = cairo_create(pdf);
    for (int copy = 0; copy < job.copies; ++copy) {
        cairo_save(cr);
        cairo_translate(cr, page_w / 2, page_h / 2);
        cairo_scale(cr, job.scale_x, job.scale_y);
        cairo_translate(cr, -job.image_width_pt / 2, -job.image_height_pt / 2);
        cairo_scale(cr, job.image_width_pt / job.image.width, job.image_height_pt / job.image.height);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_FAST);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    const cairo_status_t status = cairo_surface_status(pdf);
    cairo_surface_destroy(pdf);
    cairo_surface_destroy(image);
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("writing the print document failed: ") + cairo_status_to_string(status));
}

}  // namespace

// Whether the connection's peer sends anything back to a small HTTP request
// within the timeout. Any answer will do: a scheduler that answers HTTP
// answers IPP, and one that took the connection and is stuck sends nothing.
static bool answers_within(http_t* http, int timeout_ms) {
    const int fd = httpGetFd(http);
    static const char probe[] = "HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL) != ssize_t(sizeof probe - 1)) return false;
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, timeout_ms) == 1;
}

void check_print_service() {
    std::unique_ptr<http_t, HttpDeleter> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                           HTTP_ENCRYPTION_NEVER, 1, CONNECT_TIMEOUT_MS, nullptr));
    if (!http)
        throw PrintServiceUnavailable(
            PrintServiceUnavailable::Reason::not_running,
            "cannot reach the CUPS scheduler at " + scheduler_address() + ": " + last_error());
    if (!answers_within(http.get(), PROBE_TIMEOUT_MS))
        throw PrintServiceUnavailable(PrintServiceUnavailable::Reason::not_answering, "the CUPS scheduler at " +
                                                                                          scheduler_address() +
                                                                                          " takes connections and does "
                                                                                          "not answer");
}

bool print_service_reachable(std::string* reason) {
    try {
        check_print_service();
        return true;
    } catch (const PrintServiceUnavailable& unavailable) {
        if (reason) *reason = unavailable.what();
        return false;
    }
}

std::vector<std::string> printer_names() {
    const Scheduler scheduler(QUESTION_TIMEOUT_S);
    Dests dests;
    dests.count = cupsGetDests2(scheduler.get(), &dests.list);
    if (dests.count == 0 && (scheduler.timed_out() || (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
                                                       cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)))
        scheduler.fail("listing printers failed");
    std::set<std::string> names;
    for (int i = 0; i < dests.count; ++i)
        if (!dests.list[i].instance && dests.list[i].name && *dests.list[i].name) names.insert(dests.list[i].name);
    return {names.begin(), names.end()};
}

std::string default_printer_name() {
    const Scheduler scheduler(QUESTION_TIMEOUT_S);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(cupsGetNamedDest(scheduler.get(), nullptr, nullptr));
    if (!dest && scheduler.timed_out()) scheduler.fail("reading the default printer");
    return dest && dest->name ? dest->name : "";
}

std::string printer_driver_version(const std::string& printer) {
    const Scheduler scheduler(QUESTION_TIMEOUT_S);
    auto dest = named_dest(scheduler, printer);
    return driver_version_of(dest.get(), QueuePpd(scheduler, printer));
}

std::map<std::string, std::string> resolve_printer_options(const std::string& printer,
                                                           const std::map<std::string, std::string>& chosen) {
    const Scheduler scheduler(QUESTION_TIMEOUT_S);
    auto dest = named_dest(scheduler, printer);
    const QueuePpd ppd(scheduler, printer);
    const auto info = dest_info(scheduler, dest.get());
    Options options;
    for (const auto& [name, value] : chosen) options.set(name, value);
    validate_options(ppd, scheduler.get(), dest.get(), info.get(), options);
    std::map<std::string, std::string> resolved;
    for (int i = 0; i < options.count; ++i) resolved[options.list[i].name] = options.list[i].value;
    return resolved;
}

int print_image_job(const PrintJob& job) {
    const Scheduler scheduler(JOB_TIMEOUT_S);
    auto dest = named_dest(scheduler, job.printer);
    const QueuePpd ppd(scheduler, job.printer);
    if (job.profile && job.profile->driver_version &&
        *job.profile->driver_version != driver_version_of(dest.get(), ppd))
        throw PrintRefused(PrintRefused::Reason::driver_version, "the profile was saved with another driver");

    http_t* http = scheduler.get();
    const auto dest_capabilities = dest_info(scheduler, dest.get());
    cups_dinfo_t* info = dest_capabilities.get();

    Options options;
    cups_size_t media{};
    if (job.profile) {
        for (const auto& [name, value] : job.profile->options) options.set(name, value);
        std::string name = options.get(CUPS_MEDIA);
        if (name.empty()) name = options.get("PageSize");
        media = media_by_name(http, dest.get(), info, name);
    } else {
        media = media_for_paper(http, dest.get(), info, job.paper_width_mm, job.paper_height_mm);
    }
    options.set(CUPS_MEDIA, media.media);
    options.set("print-color-mode", job.color ? "color" : "monochrome");
    // True size: no option of a recorded profile may scale the page or put several on one sheet.
    options.set("print-scaling", "none");
    options.set("fit-to-page", "false");
    options.set("number-up", "1");
    options.set(CUPS_COPIES, "1");
    options.set(CUPS_ORIENTATION, CUPS_ORIENTATION_PORTRAIT);

    validate_options(ppd, http, dest.get(), info, options);
    if (job.profile)
        for (const char* name : SAVED_QUALITY_OPTIONS) {
            auto saved = job.profile->options.find(name);
            if (saved != job.profile->options.end() && options.get(name) != saved->second)
                throw PrintRefused(PrintRefused::Reason::saved_changed, std::string("the driver changed ") + name);
        }

    const double short_pt = std::min(media.width, media.length) * 72.0 / 2540.0;
    const double long_pt = std::max(media.width, media.length) * 72.0 / 2540.0;
    const double page_w = job.landscape ? long_pt : short_pt;
    const double page_h = job.landscape ? short_pt : long_pt;

    int job_id = 0;
    if (cupsCreateDestJob(http, dest.get(), info, &job_id, job.title.c_str(), options.count, options.list) !=
        IPP_STATUS_OK)
        scheduler.fail("creating the print job failed");
    try {
        if (cupsStartDestDocument(http, dest.get(), info, job_id, job.title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
            HTTP_STATUS_CONTINUE)
            scheduler.fail("starting the print document failed");
        stream_pdf(http, job, page_w, page_h);
        if (cupsFinishDestDocument(http, dest.get(), info) != IPP_STATUS_OK)
            scheduler.fail("sending the print document failed");
    } catch (...) {
        cupsCancelDestJob(http, dest.get(), job_id);
        throw;
    }
    return job_id;
}

}  // namespace fotaro::platform
