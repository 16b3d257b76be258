// The clipboard reader the shell installs: request threads hand the reading
// to the GTK thread, which owns the clipboard, and wait for its answer (the
// reading itself gives up after platform::CLIPBOARD_TIMEOUT).
#include "app/gtk_thread.h"
#include "app/window_host_internal.h"
#include "platform/clipboard.h"

#include <memory>

namespace fotaro::detail {
namespace {

class GtkClipboardReader final : public platform::ClipboardReader {
public:
    platform::ClipboardOffer read() override {
        auto offer = std::make_shared<platform::ClipboardOffer>();  // shared: the waiter may be released first
        try {
            call_on_gtk_thread_async([offer](GtkFinish finish) {
                platform::request_gtk_clipboard_offer(
                    [offer, finish](platform::ClipboardOffer answer, std::exception_ptr error) {
                        *offer = std::move(answer);
                        finish(error);
                    });
            });
        } catch (const GtkHostStopped& stopped) {
            throw platform::ClipboardUnavailable(stopped.what());
        }
        return std::move(*offer);
    }
};

}  // namespace

void install_clipboard_host() {
    static GtkClipboardReader reader;
    platform::install_clipboard_reader(&reader);
}

}  // namespace fotaro::detail
