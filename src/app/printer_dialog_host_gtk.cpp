// The printer settings dialog the shell installs: request threads hand the
// dialog to the GTK thread, over the main window, and wait until the user
// answers it.
#include "app/gtk_thread.h"
#include "app/window_host_internal.h"
#include "platform/printer_dialog.h"

#include <memory>

namespace fotaro::detail {
namespace {

using Answer = std::shared_ptr<std::optional<platform::PrinterSettings>>;

class GtkPrinterSettingsDialog final : public platform::PrinterSettingsDialog {
public:
    std::optional<platform::PrinterSettings> choose(const std::string& printer,
                                                    const platform::PrinterSettings& initial) override {
        if (!main_window_started()) throw platform::PrinterDialogUnavailable("the main window is not open");
        auto answer = std::make_shared<std::optional<platform::PrinterSettings>>();  // shared: the waiter may go first
        try {
            call_on_gtk_thread_async([answer, printer, initial](GtkFinish finish) {
                platform::show_gtk_printer_settings_dialog(
                    main_gtk_window(), printer, initial,
                    [answer, finish](std::optional<platform::PrinterSettings> chosen) {
                        *answer = std::move(chosen);
                        finish(nullptr);
                    });
            });
        } catch (const GtkHostStopped& stopped) {
            throw platform::PrinterDialogUnavailable(stopped.what());
        }
        return std::move(*answer);
    }
};

}  // namespace

void install_printer_dialog_host() {
    static GtkPrinterSettingsDialog dialog;
    platform::install_printer_settings_dialog(&dialog);
}

}  // namespace fotaro::detail
