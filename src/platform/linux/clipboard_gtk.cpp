// The GTK clipboard, read asynchronously on the GTK thread: the targets on
// offer first, then their contents one after the other until one gives an
// image or a list of files. A timer ends the request when the clipboard's
// owner does not answer.
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace fotaro::platform {
namespace {

const char* const PNG_TARGET = "image/png";
const char* const URI_LIST_TARGETS[] = {"text/uri-list", "x-special/gnome-copied-files"};

// Image data of another type as PNG, or "" when GdkPixbuf cannot read it or it is too large.
std::string as_png(const std::string& mime_type, const guchar* data, gsize length);

struct ClipboardRequest {
    ClipboardDone done;
    GtkClipboard* clipboard = nullptr;
    std::vector<std::string> steps;  // targets to ask for, in order
    std::size_t next = 0;
    guint timer = 0;
    bool finished = false;

    void finish(GtkClipboardData data, std::exception_ptr error) {
        if (finished) return;
        finished = true;
        if (timer) g_source_remove(timer);
        timer = 0;
        done(std::move(data), error);
    }
};

using RequestPtr = std::shared_ptr<ClipboardRequest>;

// Each GTK callback holds its own reference: an answer may come after the timer ended the request.
gpointer hold(const RequestPtr& request) { return new RequestPtr(request); }
RequestPtr release(gpointer data) {
    std::unique_ptr<RequestPtr> held(static_cast<RequestPtr*>(data));
    return *held;
}

bool offered(const std::vector<std::string>& targets, const std::string& target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// image/png first, then the other image targets in the owner's order, then the file lists.
std::vector<std::string> steps_for(const std::vector<std::string>& targets) {
    std::vector<std::string> steps;
    if (offered(targets, PNG_TARGET)) steps.push_back(PNG_TARGET);
    for (const std::string& target : targets)
        if (target.starts_with("image/") && target != PNG_TARGET) steps.push_back(target);
    for (const char* target : URI_LIST_TARGETS)
        if (offered(targets, target)) steps.push_back(target);
    return steps;
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer too_large) {
    if (width <= 0 || height <= 0 ||
        static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) > MAX_CLIPBOARD_PIXELS) {
        *static_cast<bool*>(too_large) = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);  // nothing that large is ever allocated
    }
}

std::string as_png(const std::string& mime_type, const guchar* data, gsize length) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mime_type.c_str(), nullptr);
    if (!loader) return "";
    bool too_large = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &too_large);
    bool loaded = gdk_pixbuf_loader_write(loader, data, length, nullptr);
    loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
    std::string png;
    GdkPixbuf* pixbuf = loaded && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    gchar* buffer = nullptr;
    gsize size = 0;
    if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
    g_free(buffer);
    g_object_unref(loader);
    return png;
}

// Local paths of a file list: one URI a line, comments and the "copy"/"cut" line of GNOME's list skipped.
std::vector<std::string> local_files(const std::string& text) {
    std::vector<std::string> files;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
            files.emplace_back(path);
            g_free(path);
        }
    }
    return files;
}

void ask_next(const RequestPtr& request);

void on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    RequestPtr request = release(data);
    if (request->finished) return;
    const std::string target = request->steps[request->next++];
    gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    if (length > 0 && bytes) {
        GtkClipboardData data;
        const std::string content(reinterpret_cast<const char*>(bytes), length);
        if (target == PNG_TARGET) {
            data.offer.png = content;
        } else if (target.starts_with("image/")) {
            data.image_type = target;
            data.image_data = content;  // decoded by offer_of, off this thread
        } else {
            data.offer.files = local_files(content);
        }
        if (!data.offer.png.empty() || !data.image_data.empty() || !data.offer.files.empty())
            return request->finish(std::move(data), nullptr);
    }
    ask_next(request);
}

void ask_next(const RequestPtr& request) {
    if (request->next >= request->steps.size()) return request->finish({}, nullptr);
    GdkAtom target = gdk_atom_intern(request->steps[request->next].c_str(), FALSE);
    gtk_clipboard_request_contents(request->clipboard, target, on_contents, hold(request));
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
    RequestPtr request = release(data);
    if (request->finished) return;
    std::vector<std::string> targets;
    for (gint i = 0; i < count; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        targets.emplace_back(name);
        g_free(name);
    }
    request->steps = steps_for(targets);
    ask_next(request);
}

gboolean on_timeout(gpointer data) {
    auto* request = static_cast<RequestPtr*>(data);
    (*request)->timer = 0;
    (*request)->finish({}, std::make_exception_ptr(ClipboardUnavailable("the clipboard owner did not answer in time")));
    return G_SOURCE_REMOVE;
}

void drop_held(gpointer data) { delete static_cast<RequestPtr*>(data); }

}  // namespace

ClipboardOffer offer_of(GtkClipboardData data) {
    if (data.offer.png.empty() && !data.image_data.empty())
        data.offer.png =
            as_png(data.image_type, reinterpret_cast<const guchar*>(data.image_data.data()), data.image_data.size());
    return std::move(data.offer);
}

void request_gtk_clipboard_offer(ClipboardDone done) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        done({}, std::make_exception_ptr(ClipboardUnavailable("no display")));
        return;
    }
    auto request = std::make_shared<ClipboardRequest>();
    request->done = std::move(done);
    request->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CLIPBOARD_TIMEOUT).count();
    request->timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(timeout), on_timeout, hold(request), drop_held);
    gtk_clipboard_request_targets(request->clipboard, on_targets, hold(request));
}

}  // namespace fotaro::platform
