/*
 * Judges one saved contact against its name's current record, asking the node a single time and
 * giving up early, with no status, when the contact or the client is missing.
 */
#include "app/commands/contact_status.hpp"

#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"

namespace vorn::app::commands {

core::identity::PublishedKeys published_keys(const bitnames::BitNameData& record) {
  core::identity::PublishedKeys keys;
  keys.seq_id = record.seq_id;
  if (record.signing_pubkey) keys.signing_key = record.signing_pubkey->text();
  if (record.encryption_pubkey) keys.encryption_key = record.encryption_pubkey->text();
  return keys;
}

std::optional<core::identity::ContactStatus> contact_status_for(const AppState& state, std::string_view name) {
  const auto contact = state.contacts().get(name);
  if (!contact) return std::nullopt;
  const auto client = state.rpc();
  if (!client) return std::nullopt;
  const auto record = (*client)->bitname_data(bitnames::BitNameHash::of(name));
  if (!record) return std::nullopt;
  // The request succeeded but found no record, which is still judged, as a comparison with
  // nothing; a failed request has already returned none.
  if (!*record) return contact->compare(std::nullopt);
  return contact->compare(published_keys(**record));
}

}  // namespace vorn::app::commands
