/*
 * Carries a pending job one step by asking the node for its transaction and then for the name's
 * record. The given job is never modified: a decided outcome is a changed copy, and a failed node
 * call is an error that decides nothing.
 */
#include "core/profile/publish_job.hpp"

#include <string>
#include <utility>

#include "util/codecs.hpp"

namespace vorn::core::profile {

namespace {

ProfilePublish with_stage(const ProfilePublish& job, identity::UpdateStage stage) {
  ProfilePublish next = job;
  next.stage = std::move(stage);
  return next;
}

ProfilePublish failed(const ProfilePublish& job, std::string_view reason) {
  return with_stage(job, identity::UpdateStage{identity::UpdateStage::Failed{std::string(reason)}});
}

}  // namespace

tl::expected<std::optional<ProfilePublish>, ProfileError> advance_publication(const bitnames::RpcClient& client,
                                                                              const ProfilePublish& job) {
  if (!job.is_pending()) return std::nullopt;
  auto info = client.get_transaction_info(job.txid);
  if (!info) return tl::unexpected(ProfileError::from_rpc(std::move(info.error())));
  if (!*info) return failed(job, UPDATE_DROPPED);
  if (!(*info)->txin) return std::nullopt;
  auto record = client.bitname_data(bitnames::BitNameHash::of(job.name));
  if (!record) return tl::unexpected(ProfileError::from_rpc(std::move(record.error())));
  // Evaluated left to right, so a missing record or an unset commitment gives false before it is
  // dereferenced, and the job ends with NOT_COMMITTED.
  const bool committed =
      *record && (*record)->commitment && util::hex_encode(*(*record)->commitment) == job.commitment;
  if (committed) return with_stage(job, identity::UpdateStage{identity::UpdateStage::Done{}});
  return failed(job, NOT_COMMITTED);
}

}  // namespace vorn::core::profile
