// Takes the CLIPBOARD of the X display and offers the given contents until it
// is ended, as a program the user copied from would:
//   clipboard_offer [--stall] <target> <file with its data> [<target> <file> ...]
// Prints "ready" once it owns the clipboard. With --stall it takes half a
// minute before it hands over any data, as a hanging program would.
#include <gtk/gtk.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offer {
    std::string target;
    std::string data;
};

std::vector<Offer> offers;
bool stall = false;

void give(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer) {
    if (stall) g_usleep(30 * G_USEC_PER_SEC);
    const Offer& offer = offers.at(index);
    gtk_selection_data_set(selection, gdk_atom_intern(offer.target.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(offer.data.data()), static_cast<gint>(offer.data.size()));
}

void lost(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::vector<GtkTargetEntry> entries;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--stall") stall = true, first = 2;
    for (int i = first; i + 1 < argc; i += 2) {
        std::ifstream file(argv[i + 1], std::ios::binary);
        offers.push_back({argv[i], std::string(std::istreambuf_iterator<char>(file), {})});
    }
    for (std::size_t i = 0; i < offers.size(); ++i)
        entries.push_back({const_cast<gchar*>(offers[i].target.c_str()), 0, static_cast<guint>(i)});
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clipboard, entries.data(), entries.size(), give, lost, nullptr)) return 1;
    std::cout << "ready" << std::endl;
    gtk_main();
    return 0;
}
