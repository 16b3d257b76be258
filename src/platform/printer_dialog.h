#pragma once
// A printer's own settings dialog (on Linux GTK's print dialog, which shows
// the options of the queue's driver). The dialog belongs to the thread of the
// desktop's event loop, so the shell installs the dialog when its loop runs;
// without one (no display, a build without the window layer) it cannot be
// shown. Also the device-mode fields (DEVMODE names) a chosen configuration
// is recorded under.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fotaro::platform {

// A printer configuration as the dialog shows and gives it.
struct PrinterSettings {
    // The driver's options, name → value; the paper is PageSize (a PPD
    // keyword) or media (a standard keyword or Custom.<w>x<h>mm).
    std::map<std::string, std::string> options;
    double paper_width_mm = 0;  // 0 when not known
    double paper_height_mm = 0;
    bool landscape = false;
    int copies = 1;
};

struct PrinterDialogUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PrinterSettingsDialog {
public:
    virtual ~PrinterSettingsDialog() = default;
    // Shows the dialog for the printer, opened with the given settings; blocks
    // until the user answers. Nothing when cancelled. Throws
    // PrinterDialogUnavailable when it cannot be shown.
    virtual std::optional<PrinterSettings> choose(const std::string& printer, const PrinterSettings& initial) = 0;
};

// Installs the dialog (null removes it); it must outlive its use.
void install_printer_settings_dialog(PrinterSettingsDialog* dialog);

// The installed dialog's answer; throws PrinterDialogUnavailable without one.
std::optional<PrinterSettings> choose_printer_settings(const std::string& printer, const PrinterSettings& initial);

// A device-mode field's value: text or integer.
using DeviceModeValue = std::variant<std::string, long long>;

// The device-mode fields that mean the same as the settings, in the device
// mode's order: DeviceName, FormName, Orientation (1 portrait, 2 landscape),
// PaperSize (the media keyword), PaperLength and PaperWidth (tenths of a mm),
// Copies, PrintQuality (dpi, or -1 draft / -3 medium / -4 high), Color
// (1 monochrome, 2 colour), Duplex (1 simplex, 2 long edge, 3 short edge),
// YResolution (dpi), MediaType. Each only when the settings hold it.
std::vector<std::pair<std::string, DeviceModeValue>> device_mode_fields(const std::string& printer,
                                                                        const PrinterSettings& settings);

#ifdef FOTARO_WITH_GTK
// GTK thread only: shows GTK's print dialog for the printer over parent (may
// be null) and calls done once, with the chosen settings or nothing when cancelled.
using PrinterSettingsDone = std::function<void(std::optional<PrinterSettings>)>;
void show_gtk_printer_settings_dialog(void* parent_window, const std::string& printer, const PrinterSettings& initial,
                                      PrinterSettingsDone done);
#endif

}  // namespace fotaro::platform
