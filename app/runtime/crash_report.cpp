#include "app/runtime/crash_report.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "util/log.hpp"

namespace vorn::app {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::array<int, 5> FATAL = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t MAX_FRAMES = 64;
// Room to run the handler on when a thread's own stack ran out (the main
// thread's; other threads crash on theirs).
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;

void put(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

template <std::size_t N>
void put(const char (&text)[N]) {
  put(text, N - 1);
}

void put_number(std::uint64_t value) {
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  put(digits + at, sizeof digits - at);
}

void put_hex(std::uint64_t value) {
  char digits[16];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0 && at > 0);
  put(digits + at, sizeof digits - at);
}

const char* name_of(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

std::size_t length_of(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Only async-signal-safe calls: write, the thread's id, backtrace (whose
// library was loaded at install time) and backtrace_symbols_fd, which
// writes without allocating; then the default action, raised again. The
// log lines not yet written go first, unless their lock is taken (a try,
// which never waits).
void on_fatal(int signal, siginfo_t* info, void*) {
  // The lines logged before, first.
  util::log::write_pending_now();
  put("vorn: fatal ");
  put(name_of(signal), length_of(name_of(signal)));
  put(" (");
  put_number(static_cast<std::uint64_t>(signal));
  put(") in thread ");
  put_number(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  put(" of process ");
  put_number(static_cast<std::uint64_t>(::getpid()));
  if (info != nullptr && (signal == SIGSEGV || signal == SIGBUS)) {
    put(" at address 0x");
    put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  put("; its stack:\n");
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, static_cast<int>(MAX_FRAMES));
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  put("vorn: end of the stack\n");

  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  // Unblocked, so that the raise below acts at once (a handler runs with
  // its own signal blocked).
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // A fault raised by the instruction itself comes again on return; the
  // others are raised here.
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) ::raise(signal);
}

}  // namespace

bool crash_report_installed() { return !SANITIZED; }

void install_crash_report() {
  if constexpr (SANITIZED) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which allocates: not in the
    // handler.
    void* warm[2];
    (void)::backtrace(warm, 2);

    static char* alt_stack = static_cast<char*>(std::malloc(ALT_STACK_BYTES));
    if (alt_stack != nullptr) {
      stack_t stack{};
      stack.ss_sp = alt_stack;
      stack.ss_size = ALT_STACK_BYTES;
      ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = on_fatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : FATAL) ::sigaction(signal, &action, nullptr);
  });
}

}  // namespace vorn::app
