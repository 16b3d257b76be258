// Stands in for WebKit's injected bundle (WEBKIT_INJECTED_BUNDLE_PATH), which
// every web process loads as it starts: the web process ends at once, as one
// that cannot start would.
#include <unistd.h>

namespace {
[[gnu::constructor]] void end_the_web_process() { ::_exit(1); }
}  // namespace
