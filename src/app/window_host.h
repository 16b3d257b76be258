#pragma once
// The desktop windows: the main window showing the interface, one reusable
// child window for web pages, and the colour-editor window. The GTK host runs
// its loop on the main thread; request threads hand window work to it and
// wait. Without a window host (a build without GTK, or no display) pages open
// in the default browser. Subsystems reach the windows through
// core/window_requests.h; the shell installs this host there.
#include "core/window_requests.h"

#include <string>

namespace fotaro {

class StartupSplash;

// Whether windows can be shown at all (built with GTK and a display is reachable).
// The first call starts GTK on the calling (main) thread and, from then on,
// writes an ERROR line to the log before a lost display or a fatal error of
// GTK or WebKit ends the program.
bool has_window_host();

// Shows the main window for interface_address(port) and runs the host's loop
// on the calling (main) thread until the windows are closed. Closes the splash
// when the main window is first shown. Throws when the host fails.
void launch_main_window(int port, StartupSplash* splash);

// Makes a second launch_main_window possible after a failure.
void reset_window_state();

// http://127.0.0.1:<port>/?token=<the service token>: opening it gives the
// browser or web view the token cookie and the interface.
std::string interface_address(int port);

// The interface in the default browser ("Falling back to browser mode").
void open_browser(int port);

// Makes the windows answer the subsystems' window requests (core/window_requests.h).
// Without a window host (a build without GTK) the requests keep their browser answers.
void install_window_host();

}  // namespace fotaro
