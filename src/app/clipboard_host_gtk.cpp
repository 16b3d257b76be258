// The clipboard reader the shell installs: request threads hand the reading
// to the GTK thread, which owns the clipboard, and wait for its answer (the
// reading itself gives up after platform::CLIPBOARD_TIMEOUT); image data is
// converted afterwards on the request thread.
#include "app/gtk_thread.h"
#include "app/window_host_internal.h"
#include "platform/clipboard.h"

#include <functional>
#include <memory>
#include <mutex>

namespace fotaro::detail {
namespace {

std::mutex conversion_hook_mutex;
ClipboardConversionHook conversion_hook;  // guarded by conversion_hook_mutex

void before_conversion(const platform::GtkClipboardData& data) {
    ClipboardConversionHook hook;
    {
        const std::lock_guard lock(conversion_hook_mutex);
        hook = conversion_hook;
    }
    if (hook) hook(data);
}

class GtkClipboardReader final : public platform::ClipboardReader {
public:
    platform::ClipboardOffer read() override {
        auto data = std::make_shared<platform::GtkClipboardData>();  // shared: the waiter may be released first
        try {
            call_on_gtk_thread_async([data](GtkFinish finish) {
                platform::request_gtk_clipboard_offer(
                    [data, finish](platform::GtkClipboardData answer, std::exception_ptr error) {
                        *data = std::move(answer);
                        finish(error);
                    });
            });
        } catch (const GtkHostStopped& stopped) {
            throw platform::ClipboardUnavailable(stopped.what());
        }
        // Decoded here, on the request thread: the GTK loop stays free meanwhile.
        before_conversion(*data);
        return platform::offer_of(std::move(*data));
    }
};

}  // namespace

void install_clipboard_host() {
    static GtkClipboardReader reader;
    platform::install_clipboard_reader(&reader);
}

void set_clipboard_conversion_hook_for_tests(ClipboardConversionHook hook) {
    const std::lock_guard lock(conversion_hook_mutex);
    conversion_hook = std::move(hook);
}

}  // namespace fotaro::detail
