#pragma once

// The records of a resolved profile: what the chain says about a name,
// whether a document matching its commitment was found and where, and the
// document itself. Only ever written, as the reply of resolving a profile
// and as the body of the hub's name route (the same text for both).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bitnames-rpc/types.hpp"
#include "util/json.hpp"

namespace vorn::core::profile {

// Where a document was fetched from.
struct Source {
  // A resolver hub, by the address that was asked.
  struct Resolver {
    std::string url;
    bool operator==(const Resolver&) const = default;
  };
  // The address from the name's own record that was asked, as text.
  struct NameServer {
    std::string addr;
    bool operator==(const NameServer&) const = default;
  };

  std::variant<Resolver, NameServer> value;

  static Source resolver(std::string url) { return {Resolver{std::move(url)}}; }
  static Source name_server(std::string addr) { return {NameServer{std::move(addr)}}; }

  bool operator==(const Source&) const = default;
  // {"kind": "resolver", "url": …} or {"kind": "name_server", "addr": …}.
  util::json::OrderedJson to_json() const;
};

// One source tried without getting a matching document.
struct Attempt {
  Source source;
  // What happened there, a short lower-case phrase.
  std::string outcome;

  bool operator==(const Attempt&) const = default;
  // {"source": …, "outcome": …}.
  util::json::OrderedJson to_json() const;
};

// The outcome of looking for a name's document.
struct ProfileStatus {
  // No document was looked for: the name records no commitment.
  struct None {
    bool operator==(const None&) const = default;
  };
  // A document matching the on-chain commitment came from `source`.
  struct Verified {
    Source source;
    bool operator==(const Verified&) const = default;
  };
  // No source gave a matching document; one attempt per source, in the
  // order tried.
  struct Unverified {
    std::vector<Attempt> attempts;
    bool operator==(const Unverified&) const = default;
  };

  std::variant<None, Verified, Unverified> value;

  static ProfileStatus none() { return {None{}}; }
  static ProfileStatus verified(Source source) { return {Verified{std::move(source)}}; }
  static ProfileStatus unverified(std::vector<Attempt> attempts) { return {Unverified{std::move(attempts)}}; }

  bool operator==(const ProfileStatus&) const = default;
  // Tagged by "status", written first: {"status": "none"},
  // {"status": "verified", "source": …} or
  // {"status": "unverified", "attempts": […]}.
  util::json::OrderedJson to_json() const;
};

// A resolved profile.
struct Profile {
  // The name as the name rules cleaned it.
  std::string name;
  bitnames::BitNameHash hash;
  std::string seq_id;
  // The on-chain commitment as 64 lowercase hex digits.
  std::optional<std::string> commitment;
  // The IPv4 socket address the name publishes, else its IPv6 one.
  std::optional<std::string> socket_addr;
  std::optional<bitnames::VerifyingKey> signing_key;
  std::optional<bitnames::EncryptionPubKey> encryption_key;
  ProfileStatus status;
  // The document, when the status is verified: with its links expanded,
  // unless it was resolved as committed.
  std::optional<util::json::Json> document;

  // Compact JSON text with the keys "name", "hash", "seq_id", "commitment",
  // "socket_addr", "signing_key", "encryption_key", "status", "document" in
  // this order, absent values as null, the document's members in byte order
  // of their keys. The one writer of both places the record travels to.
  std::string to_json() const;
};

}  // namespace vorn::core::profile
