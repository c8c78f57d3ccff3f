#pragma once

// Memory that the desktop libraries (fontconfig's caches, JavaScriptCore's
// per-thread data) keep until the process ends and the leak checker of a
// sanitizer build reports at exit. Programs of the tests that show windows
// get this list; so does every test executable that links this file's object
// (through desktop_session.cpp).

namespace vorn::testing {

// LeakSanitizer suppressions, one "leak:<library>" per line.
const char* desktop_leak_suppressions();

}  // namespace vorn::testing
