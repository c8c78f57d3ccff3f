/*
 * Reads and writes the "chat" object of a profile document, and tells how a name can be reached
 * from its resolved profile. The readers go through chat_member, which gives nothing for a missing
 * or mistyped object, so they need no checks of their own for that. The writers work on a copy
 * made by copy_with_chat and never change their input. routing_for joins profile resolution with
 * the readers, and endpoint_note compares the resulting endpoints with where a message came from.
 */
#include "core/chat/routing.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::core::chat {

using util::json::Json;

namespace {

// How the source of collected mail begins.
constexpr std::string_view MAILBOX_SOURCE = "hub:";

// The "chat" object of a document, or nothing when it has none.
const Json* chat_object(const Json& document) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find("chat");
  if (found == document.end() || !found->is_object()) return nullptr;
  return &*found;
}

// The member `key` of the chat object, or nothing.
const Json* chat_member(const Json& document, std::string_view key) {
  // The pointer returned leads into the document itself, so it is valid only while that document
  // lives unchanged.
  const Json* chat = chat_object(document);
  if (!chat) return nullptr;
  const auto found = chat->find(key);
  return found == chat->end() ? nullptr : &*found;
}

// Appends the trimmed text unless it is blank or already listed.
void add_endpoint(std::vector<std::string>& out, std::string_view candidate) {
  const std::string_view trimmed = util::trim(candidate);
  if (trimmed.empty()) return;
  if (std::find(out.begin(), out.end(), trimmed) != out.end()) return;
  out.emplace_back(trimmed);
}

// A copy of the document whose "chat" holds an object: an empty one added
// when it is missing, or put in place of a value that is not an object.
Json copy_with_chat(const Json& document) {
  Json copy = document.is_object() ? document : Json::object();
  // operator[] adds a null when "chat" is missing, and null is not an object, so the next line
  // covers both the missing and the mistyped case.
  Json& chat = copy["chat"];
  if (!chat.is_object()) chat = Json::object();
  return copy;
}

}  // namespace

std::vector<std::string> endpoints_of(const Json& document) {
  std::vector<std::string> out;
  if (const Json* list = chat_member(document, "endpoints"); list && list->is_array()) {
    for (const Json& element : *list) {
      if (element.is_string()) add_endpoint(out, element.get_ref<const std::string&>());
    }
  }
  if (const Json* single = chat_member(document, "endpoint"); single && single->is_string()) {
    add_endpoint(out, single->get_ref<const std::string&>());
  }
  // The cut comes after both sources are merged, so with four distinct entries in "endpoints" a
  // different "endpoint" is dropped. With ["a", " b ", "a"] and "c" the result is a, b, c.
  if (out.size() > MAX_ENDPOINTS) out.resize(MAX_ENDPOINTS);
  return out;
}

std::vector<std::string> hubs_of(const Json& document) {
  std::vector<std::string> out;
  const Json* list = chat_member(document, "hubs");
  if (!list || !list->is_array()) return out;
  for (const Json& element : *list) {
    if (!element.is_string()) continue;
    const std::string_view trimmed = util::trim(element.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<std::string> prekey_of(const Json& document) {
  const Json* prekey = chat_member(document, "prekey");
  if (!prekey || !prekey->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(prekey->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json with_chat(const Json& document, std::string_view endpoint, const std::optional<std::vector<std::string>>& hubs,
               bool only_this_device) {
  // Reading the old list through endpoints_of also trims it and merges the old "endpoint" into it,
  // so that device isn't lost when the key is overwritten below.
  std::vector<std::string> listed = only_this_device ? std::vector<std::string>{} : endpoints_of(document);
  // Erasing before inserting moves a known device to the front instead of listing it twice: a, b,
  // c, d with c gives c, a, b, d. A new e gives e, a, b, c, and d falls off at the limit of four.
  std::erase(listed, endpoint);
  listed.insert(listed.begin(), std::string(endpoint));
  if (listed.size() > MAX_ENDPOINTS) listed.resize(MAX_ENDPOINTS);

  Json copy = copy_with_chat(document);
  Json& chat = copy["chat"];
  chat["endpoints"] = std::move(listed);
  chat["endpoint"] = std::string(endpoint);
  if (hubs) chat["hubs"] = *hubs;
  return copy;
}

Json with_prekey(const Json& document, std::string_view prekey) {
  Json copy = copy_with_chat(document);
  copy["chat"]["prekey"] = std::string(prekey);
  return copy;
}

tl::expected<Routing, profile::ProfileError> routing_for(const bitnames::RpcClient& client, std::string_view name,
                                                         const profile::ResolveOptions& options,
                                                         const notepad::RecordLookup& record) {
  auto resolved = profile::resolve(client, name, options, record);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  // A document that does not match the name's on-chain commitment is never
  // used to reach the name.
  if (const auto* unverified = std::get_if<profile::ProfileStatus::Unverified>(&resolved->status.value)) {
    Routing unread;
    std::string why;
    for (const profile::Attempt& attempt : unverified->attempts) {
      if (!why.empty()) why += "; ";
      why += attempt.outcome;
    }
    // Set even when there were no attempts and the text is empty, so test whether `unread` holds a
    // value, not whether its text is blank.
    unread.unread = std::move(why);
    return unread;
  }
  // `unread` stays absent here, which tells this empty routing apart from the one above.
  if (!resolved->document || !std::holds_alternative<profile::ProfileStatus::Verified>(resolved->status.value)) {
    return Routing{};
  }
  const Json& document = *resolved->document;
  return Routing{endpoints_of(document), hubs_of(document), prekey_of(document)};
}

std::optional<std::string> endpoint_note(const bitnames::RpcClient& client, std::string_view name,
                                         std::string_view endpoint, const profile::ResolveOptions& options) {
  return endpoint_note(routing_for(client, name, options), name, endpoint);
}

std::optional<std::string> endpoint_note(const tl::expected<Routing, profile::ProfileError>& routing,
                                         std::string_view name, std::string_view endpoint) {
  if (!routing) return std::nullopt;
  if (routing->endpoints.empty()) return fmt::format("{} doesn't publish a chat endpoint", name);
  // Comes after the check for an empty list, so collected mail can still get the first remark; it
  // only skips the comparison with device ids, which a hub source could not match.
  if (endpoint.starts_with(MAILBOX_SOURCE)) return std::nullopt;
  if (std::find(routing->endpoints.begin(), routing->endpoints.end(), endpoint) == routing->endpoints.end()) {
    return fmt::format("sent from a device {} doesn't list in their profile", name);
  }
  return std::nullopt;
}

}  // namespace vorn::core::chat
