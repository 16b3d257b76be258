#pragma once
// What the desktop clipboard holds that can become an image: image data, or a
// list of copied files. The clipboard belongs to the thread of the desktop's
// event loop, so the shell installs the reader when its loop runs; without one
// (no display, a build without the window layer) the clipboard cannot be read.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro::platform {

// Longest wait for the clipboard's owner to answer.
inline constexpr std::chrono::seconds CLIPBOARD_TIMEOUT{5};
// Largest image taken from the clipboard, in pixels.
inline constexpr unsigned long long MAX_CLIPBOARD_PIXELS = 40000000;

struct ClipboardOffer {
    // A PNG: the clipboard's own image/png data, or another image target
    // (image/bmp, ...) decoded and written as PNG. Empty when there is none.
    std::string png;
    // Local paths of copied files (text/uri-list, x-special/gnome-copied-files),
    // in their order; only looked at when there is no image.
    std::vector<std::string> files;
};

struct ClipboardUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;
    // What the clipboard offers now. Throws ClipboardUnavailable when it cannot
    // be read (no loop running, no answer in CLIPBOARD_TIMEOUT).
    virtual ClipboardOffer read() = 0;
};

// Installs the reader (null removes it); it must outlive its use.
void install_clipboard_reader(ClipboardReader* reader);

// The installed reader's offer; throws ClipboardUnavailable without one.
ClipboardOffer read_clipboard();

#ifdef FOTARO_WITH_GTK
// What the GTK thread takes from the clipboard: image/png as it is, or the
// bytes of another image target with their type, converted afterwards on the
// reading thread (decoding a large BMP takes seconds, which the GTK loop
// must never spend), or the copied files.
struct GtkClipboardData {
    ClipboardOffer offer;    // png (image/png only) or files
    std::string image_type;  // e.g. "image/bmp", with image_data
    std::string image_data;
};

// GTK thread only: asks the GTK clipboard for image/png, then the other image
// targets, then the copied-file lists, and calls done once with what it got, or
// with ClipboardUnavailable when the owner gives no answer in CLIPBOARD_TIMEOUT.
using ClipboardDone = std::function<void(GtkClipboardData, std::exception_ptr)>;
void request_gtk_clipboard_offer(ClipboardDone done);

// Any thread: the offer, other image types decoded and written as PNG
// (nothing when GdkPixbuf cannot read them or they exceed MAX_CLIPBOARD_PIXELS).
ClipboardOffer offer_of(GtkClipboardData data);
#endif

}  // namespace fotaro::platform
