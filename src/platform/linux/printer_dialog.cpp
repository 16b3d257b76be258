#include "platform/printer_dialog.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace fotaro::platform {
namespace {

std::atomic<PrinterSettingsDialog*> installed_dialog{nullptr};

const std::string* option(const PrinterSettings& settings, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto found = settings.options.find(name);
        if (found != settings.options.end() && !found->second.empty()) return &found->second;
    }
    return nullptr;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        for (std::size_t i = 0; i + std::char_traits<char>::length(word) <= text.size(); ++i)
            if (strncasecmp(text.c_str() + i, word, std::char_traits<char>::length(word)) == 0) return true;
    return false;
}

// "600dpi" or "600x1200dpi": horizontal and vertical dpi.
bool parse_resolution(const std::string& text, long long& x, long long& y) {
    int h = 0, v = 0;
    if (std::sscanf(text.c_str(), "%dx%d", &h, &v) == 2 && h > 0 && v > 0) {
        x = h;
        y = v;
        return true;
    }
    if (std::sscanf(text.c_str(), "%d", &h) == 1 && h > 0) {
        x = y = h;
        return true;
    }
    return false;
}

}  // namespace

void install_printer_settings_dialog(PrinterSettingsDialog* dialog) { installed_dialog.store(dialog); }

std::optional<PrinterSettings> choose_printer_settings(const std::string& printer, const PrinterSettings& initial) {
    PrinterSettingsDialog* dialog = installed_dialog.load();
    if (!dialog) throw PrinterDialogUnavailable("no printer dialog: the window layer is not running");
    return dialog->choose(printer, initial);
}

std::vector<std::pair<std::string, DeviceModeValue>> device_mode_fields(const std::string& printer,
                                                                        const PrinterSettings& settings) {
    std::vector<std::pair<std::string, DeviceModeValue>> fields;
    fields.emplace_back("DeviceName", printer);
    const std::string* media = option(settings, {"PageSize", "media"});
    if (media) fields.emplace_back("FormName", *media);
    fields.emplace_back("Orientation", settings.landscape ? 2 : 1);
    if (media) fields.emplace_back("PaperSize", *media);
    if (settings.paper_width_mm > 0 && settings.paper_height_mm > 0) {
        fields.emplace_back("PaperLength", std::llround(settings.paper_height_mm * 10));
        fields.emplace_back("PaperWidth", std::llround(settings.paper_width_mm * 10));
    }
    fields.emplace_back("Copies", settings.copies);
    long long dpi_x = 0, dpi_y = 0;
    const std::string* resolution = option(settings, {"Resolution", "printer-resolution"});
    const bool has_dpi = resolution && parse_resolution(*resolution, dpi_x, dpi_y);
    if (has_dpi) {
        fields.emplace_back("PrintQuality", dpi_x);
    } else if (const std::string* quality = option(settings, {"print-quality"})) {
        // IPP's draft, normal and high against the device mode's draft, medium and high.
        if (*quality == "3") fields.emplace_back("PrintQuality", -1);
        if (*quality == "4") fields.emplace_back("PrintQuality", -3);
        if (*quality == "5") fields.emplace_back("PrintQuality", -4);
    }
    if (const std::string* color = option(settings, {"ColorModel", "print-color-mode"}))
        fields.emplace_back("Color", contains_any(*color, {"gray", "grey", "mono", "black"}) ? 1 : 2);
    if (const std::string* duplex = option(settings, {"Duplex", "sides"})) {
        // DuplexNoTumble turns on the long edge, DuplexTumble on the short one.
        if (contains_any(*duplex, {"notumble", "long-edge"}))
            fields.emplace_back("Duplex", 2);
        else if (contains_any(*duplex, {"tumble", "short-edge"}))
            fields.emplace_back("Duplex", 3);
        else
            fields.emplace_back("Duplex", 1);
    }
    if (has_dpi) fields.emplace_back("YResolution", dpi_y);
    if (const std::string* type = option(settings, {"MediaType", "media-type"}))
        fields.emplace_back("MediaType", *type);
    return fields;
}

}  // namespace fotaro::platform
