/*
 * Moves pending name registrations, key rotations and profile publications forward against the
 * node and records the outcome in the name book. A pass copies the three job lists under the
 * state's lock, talks to the node with the lock released, and takes the lock again for each job
 * that moved. Since the book may change in between, a write-back hands over both the record the
 * pass started from and the new one, and the book can turn it down. A record that is taken is
 * saved in that same hold of the lock.
 */
#include "app/commands/name_jobs.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/commands/own_names.hpp"
#include "app/state/state.hpp"
#include "core/identity/jobs.hpp"
#include "core/profile/publish_job.hpp"
#include "util/log.hpp"

namespace vorn::app::commands::identity {

namespace id = core::identity;
using core::profile::ProfilePublish;

namespace {

constexpr std::string_view NAME_JOBS_LOG_TARGET = "vorn_lib::commands::identity";

// The three job lists as a pass found them.
struct Snapshot {
  std::vector<id::Registration> registrations;
  std::vector<id::KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
};

template <class Job>
bool any_pending(const std::vector<Job>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.is_pending(); });
}

// Copies of the job lists, or nothing when no job is pending.
std::optional<Snapshot> pending_snapshot(AppState& state) {
  return state.with_names([](names::NameBook& book) -> std::optional<Snapshot> {
    // All three lists are examined and copied in one hold of the lock, so they belong to the same
    // moment.
    if (!any_pending(book.registrations()) && !any_pending(book.rotations()) && !any_pending(book.profiles())) {
      return std::nullopt;
    }
    // Whole lists are copied, finished jobs included; advance_each skips those.
    return Snapshot{book.registrations(), book.rotations(), book.profiles()};
  });
}

// A registration that is done makes its name one of the user's own in the
// same hold of the lock that stores it.
bool write_back(AppState& state, const id::Registration& from, id::Registration to) {
  return state.with_names([&](names::NameBook& book) {
    const bool done = std::holds_alternative<id::Stage::Done>(to.stage.value);
    // Read before `to` is moved from on the next line, as is `done`.
    const std::string name = to.name;
    if (!book.replace_registration(from, std::move(to))) return false;
    // Reached only once the book took the record, so a dropped registration adds no name.
    if (done) remember_own(book, name);
    save_or_warn(book, "cannot save registration");
    return true;
  });
}

bool write_back(AppState& state, const id::KeyRotation& from, id::KeyRotation to) {
  return state.with_names([&](names::NameBook& book) {
    if (!book.replace_rotation(from, std::move(to))) return false;
    save_or_warn(book, "cannot save key rotation");
    return true;
  });
}

bool write_back(AppState& state, const ProfilePublish& from, ProfilePublish to) {
  return state.with_names([&](names::NameBook& book) {
    if (!book.replace_profile_job(from, std::move(to))) return false;
    save_or_warn(book, "cannot save profile job");
    return true;
  });
}

// Runs `step` on each pending job of `jobs` in order and writes back every
// job that moved; true when one did. A failed step is logged with `failure`.
template <class Job, class Step>
bool advance_each(AppState& state, const std::vector<Job>& jobs, Step step, std::string_view failure) {
  bool changed = false;
  for (const Job& job : jobs) {
    if (!job.is_pending()) continue;
    // The step has three outcomes: an error, an empty value when the job stays as it is, or the
    // advanced record. If the first of three pending jobs errs, the second stays and the third
    // moves, only the third is written back and the result is true.
    auto next = step(job);
    if (!next) {
      VORN_LOG_DEBUG(NAME_JOBS_LOG_TARGET, "{} err={} name={}", failure, next.error().display(), job.name);
      continue;
    }
    if (*next && write_back(state, job, std::move(**next))) changed = true;
  }
  return changed;
}

}  // namespace

void save_or_warn(const names::NameBook& book, std::string_view failure) {
  if (auto saved = book.save(); !saved) VORN_LOG_WARN(NAME_JOBS_LOG_TARGET, "{} err={}", failure, saved.error().display());
}

void save_registration(AppState& state, const id::Registration& job) {
  state.with_names([&job](names::NameBook& book) {
    book.put_registration(job);
    save_or_warn(book, "cannot save registration");
  });
}

bool advance_jobs(AppState& state) {
  const auto snapshot = pending_snapshot(state);
  if (!snapshot) return false;
  const auto client = state.rpc();
  // Without a client the pass ends before a job is touched, so the jobs stay pending for the next
  // one.
  if (!client) return false;
  // `rpc` points into `client`, which has to live until the last step is done.
  const bitnames::RpcClient& rpc = **client;

  bool changed = false;
  // `|=` runs its right side whatever `changed` already holds. A short-circuiting `||` would skip
  // rotations and profiles once a registration had moved.
  changed |= advance_each(
      state, snapshot->registrations, [&rpc](const id::Registration& job) { return id::advance_registration(rpc, job); },
      "registration not advanced");
  changed |= advance_each(
      state, snapshot->rotations, [&rpc](const id::KeyRotation& job) { return id::advance_rotation(rpc, job); },
      "rotation not advanced");
  changed |= advance_each(
      state, snapshot->profiles,
      [&rpc](const ProfilePublish& job) { return core::profile::advance_publication(rpc, job); },
      "profile publish not advanced");
  return changed;
}

}  // namespace vorn::app::commands::identity
