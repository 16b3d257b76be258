#include "platform/clipboard.h"

#include <atomic>

namespace fotaro::platform {
namespace {
std::atomic<ClipboardReader*> installed_reader{nullptr};
}  // namespace

void install_clipboard_reader(ClipboardReader* reader) { installed_reader.store(reader); }

ClipboardOffer read_clipboard() {
    ClipboardReader* reader = installed_reader.load();
    if (!reader) throw ClipboardUnavailable("no clipboard: the window layer is not running");
    return reader->read();
}

}  // namespace fotaro::platform
