// Bridge for the plain log records of components that log through GLib (libsecret, GIO and, in the desktop
// program, GTK and WebKit): each becomes a record of the log facade with the GLib log domain as its target
// ("glib" without one), so the installed outputs and their filters decide where it goes.
//
// GLib accepts one writer per process, so the bridge is installed once and stays; while `forward` is false
// records go to GLib's default writer as if no bridge were there. Thread-safe.
#pragma once

#include <atomic>

namespace tessora::shell::logging {

// First call installs the bridge over `forward`; later calls do nothing. REQUIRES: `forward` lives for the
// rest of the process, and no other GLib log writer was set in this process.
void install_glib_bridge(const std::atomic<bool>& forward);

}  // namespace tessora::shell::logging
