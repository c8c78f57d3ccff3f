#pragma once

// What a crashing process leaves behind: on a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT) one line naming the signal and the thread, then
// that thread's stack, written straight to standard error (the log) with
// write(2), nothing buffered and nothing allocated; then the signal's own
// action runs, so that a core file is still written where cores are on.
//
// The sanitizer builds keep their own handlers, which say more: there it
// installs nothing.

namespace vorn::app {

// Installs the handlers for the whole process, once, before threads start.
void install_crash_report();

// Whether install_crash_report installs anything in this build.
bool crash_report_installed();

}  // namespace vorn::app
