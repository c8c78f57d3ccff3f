#include "tests/support/leak_suppressions.hpp"

namespace vorn::testing {

const char* desktop_leak_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

}  // namespace vorn::testing

// Read by LeakSanitizer in sanitizer builds; an unused function otherwise.
extern "C" const char* __lsan_default_suppressions() { return vorn::testing::desktop_leak_suppressions(); }
