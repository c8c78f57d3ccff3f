/*
 * Renders a resolved profile as JSON, building small ordered trees from the inside out: a source
 * becomes an object that an attempt or a status embeds, and the status becomes one member of the
 * profile's head. Each variant is visited with one lambda per alternative, so an added alternative
 * does not compile until it gets a form here. Only the profile itself ends as text; the other
 * types return trees for their caller to place.
 */
#include "core/profile/resolved.hpp"

#include "util/overloaded.hpp"

namespace vorn::core::profile {

using util::Overloaded;
using util::json::OrderedJson;

OrderedJson Source::to_json() const {
  OrderedJson out = OrderedJson::object();
  std::visit(Overloaded{
                 [&](const Resolver& resolver) {
                   out["kind"] = "resolver";
                   out["url"] = resolver.url;
                 },
                 [&](const NameServer& server) {
                   out["kind"] = "name_server";
                   out["addr"] = server.addr;
                 },
             },
             value);
  return out;
}

OrderedJson Attempt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["source"] = source.to_json();
  out["outcome"] = outcome;
  return out;
}

OrderedJson ProfileStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  std::visit(Overloaded{
                 [&](const None&) { out["status"] = "none"; },
                 [&](const Verified& verified) {
                   out["status"] = "verified";
                   out["source"] = verified.source.to_json();
                 },
                 [&](const Unverified& unverified) {
                   out["status"] = "unverified";
                   OrderedJson attempts = OrderedJson::array();
                   for (const auto& attempt : unverified.attempts) attempts.push_back(attempt.to_json());
                   out["attempts"] = std::move(attempts);
                 },
             },
             value);
  return out;
}

std::string Profile::to_json() const {
  // Gives a JSON string or null, so the key is present either way. The two public keys below need
  // text() first and therefore spell the same choice out.
  const auto text_or_null = [](const auto& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
  OrderedJson head = OrderedJson::object();
  head["name"] = name;
  head["hash"] = hash.to_hex();
  head["seq_id"] = seq_id;
  head["commitment"] = text_or_null(commitment);
  head["socket_addr"] = text_or_null(socket_addr);
  head["signing_key"] = signing_key ? OrderedJson(signing_key->text()) : OrderedJson(nullptr);
  head["encryption_key"] = encryption_key ? OrderedJson(encryption_key->text()) : OrderedJson(nullptr);
  head["status"] = status.to_json();
  // The document is written straight from its own value rather than copied
  // into the head: it may be large, and copying recurses through its nesting.
  std::string out = util::json::dump_compact(head);
  // The head is never empty, so without its last brace it is an open object that takes a comma and
  // one more member: {"name":"a", ... "status":{"status":"none"}} loses only the outer brace, not
  // the inner one.
  out.pop_back();  // the head's closing brace
  out += ",\"document\":";
  out += document ? util::json::dump_compact(*document) : "null";
  out += '}';
  return out;
}

}  // namespace vorn::core::profile
