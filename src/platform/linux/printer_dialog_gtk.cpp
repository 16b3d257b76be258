// GTK's print dialog as the printer's settings dialog. Its CUPS backend keeps
// each driver option in the print settings as "cups-<option>", and the paper
// and orientation in the page setup; the dialog reads and writes nothing else
// (neither lpoptions nor the queue's defaults).
#include "platform/printer_dialog.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace fotaro::platform {
namespace {

constexpr const char* CUPS_PREFIX = "cups-";
// The value GTK's backend gives an option it does not set.
constexpr const char* IGNORED_VALUE = "gtk-ignore-value";

GtkPaperSize* paper_of(const PrinterSettings& settings) {
    auto page_size = settings.options.find("PageSize");
    const double width_pt = settings.paper_width_mm * 72 / 25.4, height_pt = settings.paper_height_mm * 72 / 25.4;
    if (page_size != settings.options.end())
        return gtk_paper_size_new_from_ppd(page_size->second.c_str(), nullptr, width_pt, height_pt);
    auto media = settings.options.find("media");
    if (media == settings.options.end()) return nullptr;
    if (media->second.starts_with("Custom.")) {
        if (!(settings.paper_width_mm > 0 && settings.paper_height_mm > 0)) return nullptr;
        return gtk_paper_size_new_custom(media->second.c_str(), media->second.c_str(), settings.paper_width_mm,
                                         settings.paper_height_mm, GTK_UNIT_MM);
    }
    return gtk_paper_size_new(media->second.c_str());
}

// The dialog opened on the printer with the settings.
void load(GtkPrintUnixDialog* dialog, const std::string& printer, const PrinterSettings& initial) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, printer.c_str());
    gtk_print_settings_set_n_copies(settings, initial.copies);
    for (const auto& [name, value] : initial.options)
        if (name != "PageSize" && name != "media")
            gtk_print_settings_set(settings, (CUPS_PREFIX + name).c_str(), value.c_str());
    gtk_print_unix_dialog_set_settings(dialog, settings);
    g_object_unref(settings);

    GtkPageSetup* page = gtk_page_setup_new();
    if (GtkPaperSize* paper = paper_of(initial)) {
        gtk_page_setup_set_paper_size(page, paper);
        gtk_paper_size_free(paper);
    }
    gtk_page_setup_set_orientation(page,
                                   initial.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_print_unix_dialog_set_page_setup(dialog, page);
    g_object_unref(page);
}

void add_option(const gchar* key, const gchar* value, gpointer data) {
    if (!g_str_has_prefix(key, CUPS_PREFIX) || !value || std::strcmp(value, IGNORED_VALUE) == 0) return;
    static_cast<PrinterSettings*>(data)->options[key + std::strlen(CUPS_PREFIX)] = value;
}

// What the user chose: the driver's options, the paper and orientation of
// the page setup, the number of copies.
PrinterSettings chosen(GtkPrintUnixDialog* dialog) {
    PrinterSettings result;
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(dialog);
    gtk_print_settings_foreach(settings, add_option, &result);
    result.copies = gtk_print_settings_get_n_copies(settings);
    g_object_unref(settings);

    GtkPageSetup* page = gtk_print_unix_dialog_get_page_setup(dialog);
    result.landscape = gtk_page_setup_get_orientation(page) == GTK_PAGE_ORIENTATION_LANDSCAPE ||
                       gtk_page_setup_get_orientation(page) == GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
    GtkPaperSize* paper = gtk_page_setup_get_paper_size(page);
    result.paper_width_mm = gtk_paper_size_get_width(paper, GTK_UNIT_MM);
    result.paper_height_mm = gtk_paper_size_get_height(paper, GTK_UNIT_MM);
    const char* ppd_name = gtk_paper_size_get_ppd_name(paper);
    if (ppd_name && *ppd_name) {
        result.options["PageSize"] = ppd_name;
    } else if (gtk_paper_size_is_custom(paper)) {
        char name[64];
        std::snprintf(name, sizeof name, "Custom.%gx%gmm", std::round(result.paper_width_mm * 100) / 100,
                      std::round(result.paper_height_mm * 100) / 100);
        result.options["media"] = name;
    } else {
        result.options["media"] = gtk_paper_size_get_name(paper);
    }
    return result;
}

struct PendingAnswer {
    PrinterSettingsDone done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<PendingAnswer*>(data);
    std::optional<PrinterSettings> result;
    if (response == GTK_RESPONSE_OK && gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(dialog)))
        result = chosen(GTK_PRINT_UNIX_DIALOG(dialog));
    PrinterSettingsDone done = std::move(answer->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));  // drops the handler and with it the answer
    done(std::move(result));
}

void release_answer(gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); }

}  // namespace

void show_gtk_printer_settings_dialog(void* parent_window, const std::string& printer, const PrinterSettings& initial,
                                      PrinterSettingsDone done) {
    GtkWindow* parent = parent_window ? GTK_WINDOW(parent_window) : nullptr;
    const std::string title = "打印机首选项 - " + printer;
    GtkWidget* widget = gtk_print_unix_dialog_new(title.c_str(), parent);
    auto* dialog = GTK_PRINT_UNIX_DIALOG(widget);
    gtk_print_unix_dialog_set_embed_page_setup(dialog, TRUE);
    gtk_print_unix_dialog_set_manual_capabilities(
        dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE));
    load(dialog, printer, initial);
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new PendingAnswer{std::move(done)},
                          release_answer, GConnectFlags(0));
    gtk_widget_show(widget);
}

}  // namespace fotaro::platform
