#include "app/runtime/background.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include "app/commands/clock.hpp"
#include "util/log.hpp"

namespace vorn::app {
namespace {

constexpr std::string_view BACKGROUND_LOG_TARGET = "vorn_lib::tasks";

// Runs one step; a step that throws is logged and counts as having done
// nothing (`fallback`), so a task never dies of it.
void log_step_failure(std::string_view step, std::string_view reason) {
  VORN_LOG_ERROR(BACKGROUND_LOG_TARGET, "background step failed step={} err={}", step, reason);
}

template <class F, class R = std::invoke_result_t<F&>>
R guarded(std::string_view step, F&& f, R fallback) {
  try {
    return f();
  } catch (const std::exception& failure) {
    log_step_failure(step, failure.what());
  } catch (...) {
    log_step_failure(step, "unknown exception");
  }
  return fallback;
}

template <class F>
void guarded(std::string_view step, F&& f) {
  try {
    f();
  } catch (const std::exception& failure) {
    log_step_failure(step, failure.what());
  } catch (...) {
    log_step_failure(step, "unknown exception");
  }
}

void emit(const BackgroundContext& context, std::string_view name,
          const util::json::OrderedJson& payload = nullptr) {
  if (context.events != nullptr) context.events->emit(name, payload);
}

// Each name in order: the desktop notification first, then the event.
void announce_messages(const BackgroundContext& context, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (context.notify_message) context.notify_message(name);
    emit(context, events::CHAT_MESSAGE, name);
  }
}

// Hub mail (when it can be stored now) and paid messages, each announced.
void collect_and_announce(const BackgroundContext& context) {
  const BackgroundSteps& steps = context.steps;
  if (steps.collect_mail) {
    const bool storable =
        steps.mail_can_be_stored && guarded("mail_can_be_stored", [&] { return steps.mail_can_be_stored(); }, false);
    if (storable) {
      announce_messages(context, guarded("collect_mail", [&] { return steps.collect_mail(); }, {}));
    } else {
      VORN_LOG_DEBUG(BACKGROUND_LOG_TARGET, "hub mail left at the hubs: the vault is not open or Vorn is locked");
    }
  }
  if (steps.collect_paid) {
    announce_messages(context, guarded("collect_paid", [&] { return steps.collect_paid(); }, {}));
  }
}

}  // namespace

runtime::Clock::duration mail_poll_period(const char* given) {
  if (given == nullptr) return MAIL_POLL_PERIOD;
  const char* end = given + std::strlen(given);
  std::uint64_t ms = 0;
  const auto [stop, error] = std::from_chars(given, end, ms);
  // At most a day: a longer one is a slip, and a huge one would overflow the clock's count.
  constexpr std::uint64_t DAY_MS = 24ull * 60 * 60 * 1000;
  if (error != std::errc() || stop != end || ms == 0 || ms > DAY_MS) return MAIL_POLL_PERIOD;
  return std::chrono::milliseconds(ms);
}

void keychain_bootstrap_task(const BackgroundContext& context, std::stop_token stop) {
  const BackgroundSteps& steps = context.steps;
  if (steps.open_keychain) {
    auto opened = guarded("open_keychain", [&]() -> tl::expected<KeychainOpened, std::string> {
      return steps.open_keychain();
    }, tl::expected<KeychainOpened, std::string>(tl::unexpect, "the keychain step failed"));
    if (opened) {
      if (opened->locked) emit(context, events::LOCKED);
      emit(context, events::KEYCHAIN_READY);
    } else {
      VORN_LOG_ERROR(BACKGROUND_LOG_TARGET, "keychain bootstrap failed err={}", opened.error());
    }
  }
  if (steps.start_chat) guarded("start_chat", [&] { steps.start_chat(stop); });
  // The mail task's first run mostly comes before the vault is open and
  // leaves the mail at the hubs; what waited there while the app was closed
  // is collected now that it can be kept, not a period later.
  if (!stop.stop_requested()) collect_and_announce(context);
}

void mail_poll_task(std::stop_token stop, const BackgroundContext& context) {
  const BackgroundSteps& steps = context.steps;
  std::uint64_t runs = 0;
  runtime::run_periodic(stop, context.mail_period, [&](std::uint64_t) {
    collect_and_announce(context);
    ++runs;
    if (runs % ANNOUNCE_EVERY_RUNS == 0 && steps.announce_endpoint) {
      guarded("announce_endpoint", [&] { steps.announce_endpoint(); });
    }
  }, context.wait);
}

void identity_jobs_task(std::stop_token stop, const BackgroundContext& context) {
  const BackgroundSteps& steps = context.steps;
  runtime::run_periodic(stop, IDENTITY_JOBS_PERIOD, [&](std::uint64_t) {
    if (steps.advance_jobs && guarded("advance_jobs", [&] { return steps.advance_jobs(); }, false)) {
      emit(context, events::IDENTITY_CHANGED);
    }
  }, context.wait);
}

void idle_lock_task(std::stop_token stop, const BackgroundContext& context) {
  const BackgroundSteps& steps = context.steps;
  if (!steps.lock_if_idle) return;
  runtime::run_periodic(stop, context.idle_period, [&](std::uint64_t) {
    const std::uint64_t now = commands::now_ms();
    if (guarded("lock_if_idle", [&] { return steps.lock_if_idle(now); }, false)) emit(context, events::LOCKED);
  }, context.wait);
}

BackgroundTasks::BackgroundTasks(BackgroundContext context)
    : context_(std::move(context)),
      bootstrap_("vorn-keychain", [this](std::stop_token stop) { keychain_bootstrap_task(context_, std::move(stop)); }),
      mail_("vorn-mail", [this](std::stop_token stop) { mail_poll_task(std::move(stop), context_); }),
      identity_("vorn-identity",
                [this](std::stop_token stop) { identity_jobs_task(std::move(stop), context_); }),
      idle_("vorn-idle-lock", [this](std::stop_token stop) { idle_lock_task(std::move(stop), context_); }) {}

BackgroundTasks::~BackgroundTasks() { request_stop(); }

void BackgroundTasks::request_stop() {
  bootstrap_.request_stop();
  mail_.request_stop();
  identity_.request_stop();
  idle_.request_stop();
}

}  // namespace vorn::app
