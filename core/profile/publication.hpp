#pragma once

// The records of publishing a profile: where the document is served from,
// what a resolver hub says of itself, and the publication job that the
// identity jobs advance until the name commits to the document.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/name_data.hpp"
#include "core/identity/name_jobs.hpp"
#include "util/json.hpp"

namespace vorn::core::profile {

// Where a published document is served from. Read only (an argument of the
// publish command): an object tagged by "kind", "resolver" with "url" or
// "self_hosted" with "addr"; other members are ignored.
struct Hosting {
  // A resolver hub stores the document; the name records the hub's address.
  struct Resolver {
    std::string url;
    bool operator==(const Resolver&) const = default;
  };
  // Nothing is uploaded; the name records the holder's own address.
  struct SelfHosted {
    bitnames::SocketAddrV4 addr;
    bool operator==(const SelfHosted&) const = default;
  };

  std::variant<Resolver, SelfHosted> value;

  bool operator==(const Hosting&) const = default;
  static tl::expected<Hosting, util::json::JsonError> from_json(const util::json::Json& value);
};

// A resolver hub's description of itself ("vorn_resolver_info"), of which
// only the address that hosted names record on chain is used.
struct ResolverInfo {
  bitnames::SocketAddrV4 bitname_commit_addr_v4;

  bool operator==(const ResolverInfo&) const = default;
  // An object (other members ignored) or a one-element array.
  static tl::expected<ResolverInfo, util::json::JsonError> from_json(const util::json::Json& value);
};

// One profile publication, pending or finished; the book of own names keeps
// at most one per name.
struct ProfilePublish {
  std::string name;
  // The transaction that updates the name's record.
  std::string txid;
  // The published document's commitment, 64 lowercase hex digits.
  std::string commitment;
  // The address the update makes the name publish.
  bitnames::SocketAddrV4 socket_addr;
  identity::UpdateStage stage;
  std::uint64_t started_at_ms = 0;

  bool operator==(const ProfilePublish&) const = default;
  bool is_pending() const { return stage.is_pending(); }

  // "name", "txid", "commitment", "socket_addr", "stage", ["reason"],
  // "started_at_ms"; nothing null, nothing left out.
  util::json::OrderedJson to_json() const;
  static tl::expected<ProfilePublish, util::json::JsonError> from_json(const util::json::Json& value);
};

// The pending jobs of a list, in list order. (A copy rather than a filtered
// view: clang before 15 cannot compile the standard library's views, and the
// fuzz build uses clang.)
inline std::vector<ProfilePublish> pending_jobs(const std::vector<ProfilePublish>& jobs) {
  std::vector<ProfilePublish> pending;
  for (const auto& job : jobs) {
    if (job.is_pending()) pending.push_back(job);
  }
  return pending;
}

}  // namespace vorn::core::profile
