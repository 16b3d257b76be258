// The start-up splash.
//
// GTK may only be used from the main thread, and the main thread is busy with
// start-up while the splash is up (port, service, clean-up pass, readiness
// wait, perhaps the error box), so a GTK splash would not be redrawn until the
// main window's loop starts. The splash therefore lives on a thread of its own,
// "startup-splash", with a connection of its own to the X server: a plain
// borderless, keep-above X11 window painted with cairo. No other thread touches
// it; they only set the close-requested flag, which the splash thread looks at
// at least every 50 ms. Without an X display (e.g. a pure Wayland session) there
// is no splash and start-up goes on at once.
#include "app/startup_splash.h"
#include "app/window_geometry.h"
#include "core/logging.h"
#include "core/storage.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>
#include <pthread.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fotaro {
namespace {

constexpr auto READY_WAIT = std::chrono::milliseconds(1500);
constexpr int CLOSE_POLL_MS = 50;

// What the splash thread and the rest of the program share.
struct SplashFlags {
    std::atomic<bool> close_requested{false};
    std::mutex mutex;
    std::condition_variable ready_changed;
    bool ready = false;

    void set_ready() {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        ready_changed.notify_all();
    }
};

// The splash image fitted into the screen's splash bounds with a Lanczos filter,
// as an opaque cairo image.
cairo_surface_t* load_splash_image(const std::filesystem::path& path, Size screen) {
    vips::VImage image = vips::VImage::new_from_file(path.c_str());
    Size bounds = splash_bounds(screen);
    Size target = fit_splash_size(image.width(), image.height(), bounds.width, bounds.height);
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255}));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    image = image.resize(static_cast<double>(target.width) / image.width(),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(target.height) / image.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside the resize may leave a pixel more or less than asked for.
    image = image.embed(0, 0, target.width, target.height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    image = image.cast(VIPS_FORMAT_UCHAR);

    std::size_t bytes = 0;
    auto* pixels = static_cast<unsigned char*>(image.write_to_memory(&bytes));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, target.width, target.height);
    unsigned char* rows = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < target.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(rows + y * stride);
        const unsigned char* source = pixels + static_cast<std::size_t>(y) * target.width * 3;
        for (int x = 0; x < target.width; ++x, source += 3)
            row[x] = (uint32_t{source[0]} << 16) | (uint32_t{source[1]} << 8) | source[2];
    }
    g_free(pixels);
    cairo_surface_mark_dirty(surface);
    return surface;
}

void set_atom_property(Display* display, Window window, const char* property, const char* value) {
    Atom atom = XInternAtom(display, value, False);
    XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&atom), 1);
}

// A borderless, fixed-size window that asks to stay above the others and is
// placed where the program says (window managers may refuse the hints).
Window create_splash_window(Display* display, Size size, Position position) {
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), position.x, position.y, size.width,
                                        size.height, 0, 0, WhitePixel(display, screen));
    XStoreName(display, window, PRODUCT_NAME);
    XClassHint class_hint{const_cast<char*>("fotaro-splash"), const_cast<char*>("Fotaro")};
    XSetClassHint(display, window, &class_hint);

    XSizeHints* size_hints = XAllocSizeHints();
    size_hints->flags = USPosition | PPosition | PMinSize | PMaxSize;
    size_hints->x = position.x;
    size_hints->y = position.y;
    size_hints->min_width = size_hints->max_width = size.width;
    size_hints->min_height = size_hints->max_height = size.height;
    XSetWMNormalHints(display, window, size_hints);
    XFree(size_hints);

    struct {
        unsigned long flags = 2;  // decorations field is set
        unsigned long functions = 0;
        unsigned long decorations = 0;
        long input_mode = 0;
        unsigned long status = 0;
    } motif_hints;
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&motif_hints),
                    5);
    set_atom_property(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH");
    set_atom_property(display, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");

    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &delete_window, 1);
    XSelectInput(display, window, ExposureMask | StructureNotifyMask);
    return window;
}

void paint(cairo_surface_t* target, cairo_surface_t* image) {
    cairo_t* cr = cairo_create(target);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

// Everything the splash thread owns, released in reverse order on the way out.
struct SplashResources {
    Display* display = nullptr;
    Window window = 0;
    cairo_surface_t* image = nullptr;
    cairo_surface_t* target = nullptr;

    ~SplashResources() {
        if (target) cairo_surface_destroy(target);
        if (image) cairo_surface_destroy(image);
        if (display) {
            if (window) XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }
};

void run_splash(const std::shared_ptr<SplashFlags>& flags) {
    pthread_setname_np(pthread_self(), "startup-splash");
    try {
        std::filesystem::path path = get_startup_splash_path();
        if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no splash image at " + path.string());
        SplashResources splash;
        splash.display = XOpenDisplay(nullptr);
        if (!splash.display) throw std::runtime_error("no X display");
        Display* display = splash.display;

        ScreenArea screen = get_primary_screen();
        splash.image = load_splash_image(path, screen.size);
        Size size{cairo_image_surface_get_width(splash.image), cairo_image_surface_get_height(splash.image)};
        splash.window = create_splash_window(display, size, center_window_position(size, screen));
        splash.target = cairo_xlib_surface_create(
            display, splash.window, DefaultVisual(display, DefaultScreen(display)), size.width, size.height);
        Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

        XMapRaised(display, splash.window);
        XSync(display, False);
        flags->set_ready();

        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        while (!flags->close_requested) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == Expose && event.xexpose.count == 0) paint(splash.target, splash.image);
                if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window)
                    flags->close_requested = true;
            }
            XFlush(display);
            poll(&connection, 1, CLOSE_POLL_MS);
        }
    } catch (const std::exception& error) {
        logger().debug(std::string("Startup splash unavailable: ") + error.what());
    }
    flags->set_ready();
}

class X11StartupSplash final : public StartupSplash {
public:
    X11StartupSplash() : flags_(std::make_shared<SplashFlags>()) {
        // libvips starts here, on the main thread, before the splash thread uses
        // it; a later start-up elsewhere in the program is then a no-op.
        if (VIPS_INIT("fotaro") != 0) throw std::runtime_error("libvips did not start");
        std::thread(run_splash, flags_).detach();  // ends by itself within 50 ms of close()
        std::unique_lock lock(flags_->mutex);
        flags_->ready_changed.wait_for(lock, READY_WAIT, [&] { return flags_->ready; });
    }
    ~X11StartupSplash() override { close(); }

    void close() override { flags_->close_requested = true; }

private:
    std::shared_ptr<SplashFlags> flags_;
};

}  // namespace

std::filesystem::path get_startup_splash_path() { return get_base_path() / "assets" / "startup_splash.png"; }

std::unique_ptr<StartupSplash> show_startup_splash() {
    try {
        return std::make_unique<X11StartupSplash>();
    } catch (const std::exception& error) {
        logger().debug(std::string("Cannot show the startup splash: ") + error.what());
        return nullptr;
    }
}

}  // namespace fotaro
