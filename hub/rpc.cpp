/*
 * Answers the hub's JSON-RPC calls. A parsed RpcRequest goes to `json_rpc_reply`, which finds its
 * method in the METHODS table, runs it and writes the outcome as reply text. Methods read their
 * params through typed helpers and answer with JSON or a Failure; a mailbox listing instead
 * travels as ready text in the Context. Publishing, the mailbox calls and posting to a channel
 * have the node check a signature before they touch what is stored. The documents, mailboxes,
 * directory and channels they work on all belong to the Hub passed in.
 */
#include "hub/rpc.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "core/channel/channel.hpp"
#include "core/hub/texts.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/name.hpp"
#include "core/profile/document.hpp"
#include "core/profile/resolve.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::hub {

using util::json::Json;

namespace {

constexpr std::string_view RPC_LOG_TARGET = "vorn_hub";
constexpr std::uint64_t MAX_DOCUMENT_BYTES = core::profile::MAX_DOCUMENT_BYTES;
constexpr std::uint64_t DEFAULT_POST_LIMIT = 100;

constexpr std::string_view NO_MAIL = "this hub does not hold mail";

// Why a method gave no result.
struct Failure {
  // INVALID_PARAMS for params that don't have the expected shape, REFUSED for a well-formed call
  // that cannot be met. json_rpc_reply puts both fields into the reply's error object.
  std::int64_t code;
  std::string message;
};
using Outcome = tl::expected<Json, Failure>;

// What a method knows of its request beyond the params, and what it may
// answer with instead of a value.
struct Context {
  // Whom the request counts against (source_key of the client's address).
  std::string_view source;
  // What the request holds of the bytes in flight; none outside the server.
  ByteBudget::Hold* hold = nullptr;
  // A result written as JSON text, which the reply carries in place of the
  // method's value.
  std::optional<std::string> text;
};

tl::unexpected<Failure> refused(std::string message) { return tl::unexpected(Failure{REFUSED, std::move(message)}); }
tl::unexpected<Failure> invalid(std::string_view message) {
  return tl::unexpected(Failure{INVALID_PARAMS, std::string(message)});
}

std::string unknown_name(std::string_view name) { return fmt::format("no BitName called `{}` is registered", name); }

// Outside text as it goes into a log line.
std::string logged(std::string_view text) { return util::replace_control_chars(text); }

// ---- Parameters of one type: none when absent or of another type ----------------

std::optional<std::string_view> text_param(const Json& params, std::size_t position, std::string_view name) {
  const Json* value = param(params, position, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into `params` and copies nothing, so it holds only as long as the request
  // does.
  return value->get_ref<const std::string&>();
}

// A JSON integer from 0 to 2^64-1: not a negative one, and nothing written
// with a fraction or an exponent (which the reader keeps as floats).
std::optional<std::uint64_t> count_param(const Json& params, std::size_t position, std::string_view name) {
  const Json* value = param(params, position, name);
  if (value == nullptr) return std::nullopt;
  // A number kept as unsigned is taken as it is; one kept as signed, as JSON built in code may be,
  // passes when it is not negative. So 5 gives 5, while -1, 5.0 and "5" give nothing, and the
  // caller sees the param as missing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

const Json* object_param(const Json& params, std::size_t position, std::string_view name) {
  const Json* value = param(params, position, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* list_param(const Json& params, std::size_t position, std::string_view name) {
  const Json* value = param(params, position, name);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// The name rule every method applies to the names it is given before asking
// the node about them: the sentence of the first name that breaks it.
std::optional<std::string_view> name_fault(std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (auto fault = core::notepad::name_fault(name)) return fault;
  }
  return std::nullopt;
}

// ---- Documents ----------------------------------------------------------------

Outcome vorn_publish(Hub& hub, const Json& params, Context&) {
  const auto name = text_param(params, 0, "name");
  const Json* document = object_param(params, 1, "document");
  const auto signature_text = text_param(params, 2, "signature");
  if (!name || document == nullptr || !signature_text) return invalid("expected [name, document, signature]");
  if (const auto fault = name_fault({*name})) return refused(std::string(*fault));

  // Validated before the node is asked anything, so a malformed document costs no call to it.
  if (auto valid = core::profile::validate(*document); !valid) return refused(valid.error().display());
  const bitnames::Commitment commitment = core::profile::commitment_of(*document);

  const auto record = hub.node().bitname_data(bitnames::BitNameHash::of(*name));
  if (!record) return refused(fmt::format("cannot check the name: {}", record.error().display()));
  if (!*record) return refused(unknown_name(*name));
  const auto& key = (*record)->signing_pubkey;
  if (!key) return refused(fmt::format("`{}` has no signing key to authorize uploads", *name));

  const auto signature = bitnames::Signature::parse(*signature_text);
  if (!signature) return refused(signature.error().display());
  // The signature covers the name and the document's commitment, not the document's own text. The
  // commitment is computed above from the document received, so a signature made for another
  // document or another name does not match.
  const auto verdict = hub.node().verify_signature(*signature, *key, bitnames::SigningDomain::Arbitrary,
                                                   core::profile::publish_message(*name, commitment));
  if (!verdict) return refused(fmt::format("cannot check the signature: {}", verdict.error().display()));
  if (!*verdict) return refused(fmt::format("the signature isn't from `{}`'s current signing key", *name));

  auto stored = hub.publish(*name, *document);
  if (!stored) return refused(fmt::format("cannot store the document: {}", stored.error().code.message()));
  VORN_LOG_INFO(RPC_LOG_TARGET, "stored profile name={} commitment={}", logged(*name), *stored);
  return Json(std::move(*stored));
}

// Every leading "0x" dropped (only lower-case x), then ASCII lower-cased.
std::string commitment_key(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // From "0x0xAB12" the loop leaves "AB12", which becomes "ab12" here; "0X12" keeps its prefix and
  // becomes "0x12".
  std::string key(text);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Outcome bitname_commit(Hub& hub, const Json& params, Context&) {
  const Json* bytes = param(params, 0, "bytes");
  if (bytes != nullptr && !bytes->is_string()) return invalid("`bytes` must be a hex string");
  const auto& own_name = hub.config().own_name;
  // `param` gives nothing for a missing `bytes` and for a null one. Either way the call then means
  // the hub's own name, and is an error when none is configured.
  if (bytes == nullptr && !own_name) {
    return invalid("this is a shared resolver: call bitname_commit with the name's on-chain commitment as `bytes`");
  }

  // Held until the method returns: `found` points into the store, and the result is made from its
  // document before the lock is released, so nobody holding the lock exclusively can change it
  // meanwhile.
  std::shared_lock lock(hub.store_lock());
  const Store& store = hub.store();
  std::string key;
  if (bytes != nullptr) {
    key = commitment_key(bytes->get_ref<const std::string&>());
  } else if (const auto listed = store.published(*own_name); !listed.empty()) {
    key = listed.front();
  }
  const StoredDocument* found = store.find(key);
  // Asked only once `find` has failed, so that a document still being checked gets an answer
  // inviting another try, while an unknown one is answered NOT_HOSTED.
  if (found == nullptr && store.checking(key)) return refused(std::string(STILL_CHECKING));
  if (found == nullptr) return refused(std::string(NOT_HOSTED));
  return found->document();
}

Outcome vorn_resolver_info(Hub& hub, const Json&, Context&) {
  Json info = Json::object();
  info["bitname_commit_addr_v4"] = hub.config().commit_addr.to_string();
  info["max_document_bytes"] = MAX_DOCUMENT_BYTES;
  info["version"] = std::string(VERSION);
  return info;
}

Outcome vorn_hub_info(Hub& hub, const Json&, Context&) { return hub.info().to_json_value(); }

// ---- Mailboxes ----------------------------------------------------------------

Outcome vorn_mailbox_deposit(Hub& hub, const Json& params, Context&) {
  const auto to = text_param(params, 0, "to");
  const auto from = text_param(params, 1, "from");
  const auto armored = text_param(params, 2, "armored");
  const auto sent_at_ms = count_param(params, 3, "sent_at_ms");
  const auto at_ms = count_param(params, 4, "at_ms");
  const auto signature = text_param(params, 5, "signature");
  const auto attachment = text_param(params, 6, "attachment");
  if (!to || !from || !armored || !sent_at_ms || !at_ms || !signature) {
    return invalid("expected [to, from, armored, sent_at_ms, at_ms, signature]");
  }
  Mailboxes* mailboxes = hub.mailboxes();
  if (mailboxes == nullptr) return refused(std::string(NO_MAIL));
  if (const auto fault = name_fault({*to, *from})) return refused(std::string(*fault));

  // One reading of the clock serves both the signature's time window and the envelope's stored
  // time.
  const std::uint64_t now = hub.now_ms();
  // The sender signs, not the recipient: the text is built from both names, the signing time, the
  // armored text and the attachment, and is checked under `from`. Only then is the recipient
  // looked up, so mail is held just for names the node knows.
  const std::string text = core::hub::deposit_message(*to, *from, *at_ms, *armored, attachment);
  if (auto authorized = mailbox::authorize(hub.node(), *from, text, *signature, *at_ms, now); !authorized) {
    return refused(authorized.error().display());
  }
  const auto hash = core::hub::mailbox_hash(*to);
  if (!hash) return refused(hash.error().display());
  const auto record = hub.node().bitname_data(*hash);
  if (!record) return refused(fmt::format("cannot check the name: {}", record.error().display()));
  if (!*record) return refused(unknown_name(*to));

  auto id = mailboxes->put(*to, *from, *armored, *sent_at_ms, attachment, now);
  if (!id) return refused(id.error().display());
  VORN_LOG_INFO(RPC_LOG_TARGET, "held a message to={} from={} envelope_id={}", logged(*to), logged(*from), *id);
  return Json(std::move(*id));
}

Outcome vorn_mailbox_fetch(Hub& hub, const Json& params, Context& context) {
  const auto name = text_param(params, 0, "name");
  const auto at_ms = count_param(params, 1, "at_ms");
  const auto signature = text_param(params, 2, "signature");
  if (!name || !at_ms || !signature) return invalid("expected [name, at_ms, signature]");
  Mailboxes* mailboxes = hub.mailboxes();
  if (mailboxes == nullptr) return refused(std::string(NO_MAIL));
  if (const auto fault = name_fault({*name})) return refused(std::string(*fault));

  const std::uint64_t now = hub.now_ms();
  const std::string text = core::hub::fetch_message(*name, *at_ms);
  if (auto authorized = mailbox::authorize(hub.node(), *name, text, *signature, *at_ms, now); !authorized) {
    return refused(authorized.error().display());
  }
  // The answer is written once, envelope by envelope from their files, in
  // room taken for it beforehand among the bytes in flight.
  std::size_t room = MAX_FETCH_BYTES;
  // At most half of one source's share, so that a single fetch does not take its source's whole
  // allowance. Without a hold, only MAX_FETCH_BYTES caps the listing.
  if (context.hold != nullptr) room = std::min(room, hub.bytes_in_flight().per_source() / 2);
  // As many as fit, and at least one.
  room = mailboxes->listing_bytes(*name, now, room);
  if (context.hold != nullptr && !context.hold->grow(room, BUDGET_WAIT)) return refused(std::string(BUSY));
  std::string listing = "[";
  listing.reserve(room);
  mailboxes->visit(*name, now, [&](core::hub::Waiting&& item) {
    const std::string written = util::json::dump_compact(item.to_json_value());
    const bool first = listing.size() == 1;
    // Counts the comma, the item and the closing bracket: with a room of 100 and 60 bytes written,
    // an item of 38 just fits (60 + 1 + 38 + 1), while one of 39 ends the visit. The first item
    // skips the test, so a large envelope can still be collected. Measuring again matters because
    // the mailbox may change between listing_bytes and visit.
    if (!first && listing.size() + 1 + written.size() + 1 > room) return false;
    if (!first) listing += ',';
    listing += written;
    return true;
  });
  listing += ']';
  // json_rpc_reply sends this text and ignores the null returned below, so the listing is never
  // built as one JSON tree.
  context.text = std::move(listing);
  return Json(nullptr);
}

Outcome vorn_mailbox_ack(Hub& hub, const Json& params, Context&) {
  const auto name = text_param(params, 0, "name");
  const Json* id_list = list_param(params, 1, "ids");
  const auto at_ms = count_param(params, 2, "at_ms");
  const auto signature = text_param(params, 3, "signature");
  if (!name || id_list == nullptr || !at_ms || !signature) return invalid("expected [name, ids, at_ms, signature]");

  std::vector<std::string> ids;
  for (const Json& id : *id_list) {
    // Entries that are not strings are dropped before the signed text is built, so the signature
    // has to cover just the ids that remain.
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  Mailboxes* mailboxes = hub.mailboxes();
  if (mailboxes == nullptr) return refused(std::string(NO_MAIL));
  if (const auto fault = name_fault({*name})) return refused(std::string(*fault));

  const std::uint64_t now = hub.now_ms();
  const std::string text = core::hub::ack_message(*name, *at_ms, ids);
  if (auto authorized = mailbox::authorize(hub.node(), *name, text, *signature, *at_ms, now); !authorized) {
    return refused(authorized.error().display());
  }
  return Json(mailboxes->remove(*name, ids, now));
}

// ---- Endpoint records ---------------------------------------------------------

Outcome vorn_endpoint_put(Hub& hub, const Json& params, Context& context) {
  const Json* value = param(params, 0, "record");
  if (value == nullptr) return invalid("expected [record]");
  const auto record = core::hub::EndpointRecord::from_json(*value);
  if (!record) return invalid("expected [record]");
  // A source may bring only so many new endpoints per time: the directory's
  // room is kept for everyone's devices.
  const std::uint64_t now = hub.now_ms();
  // Handed over as a callable, so the source's allowance is touched only if the directory calls it
  // while storing, not by each request that arrives.
  const auto admit_new = [&] { return hub.new_endpoints().take(context.source, now); };
  if (auto stored = hub.directory().put(*record, now, admit_new, context.source); !stored) {
    return refused(stored.error().display());
  }
  return Json(nullptr);
}

Outcome vorn_endpoint_get(Hub& hub, const Json& params, Context&) {
  const auto endpoint_id = text_param(params, 0, "endpoint_id");
  if (!endpoint_id) return invalid("expected [endpoint_id]");
  return core::hub::EndpointRecord::optional_to_json_value(hub.directory().get(*endpoint_id, hub.now_ms()));
}

// ---- Channel posts ------------------------------------------------------------

// Checks the post against its channel's declaration and its author's current
// key. What needs no other server comes first: the signature's form, the
// channel's record (one that commits to nothing declares no channel), the
// author's record and key and the node's verdict on the signature. Only then
// is one of the MAX_CHANNEL_CHECKS places taken (within the poster's source's
// and network's shares) and the declaration fetched
// from the channel's host, within the config's fetch_total. Holds no lock.
tl::expected<void, Failure> check_post(Hub& hub, const core::channel::Post& post, std::string_view source) {
  const auto not_a_channel = [&] {
    return refused(fmt::format("`{}` is not a channel: its BitName publishes no channel description", post.channel));
  };
  const auto signature = bitnames::Signature::parse(post.signature);
  if (!signature) return refused(signature.error().display());

  auto profile = core::profile::lookup(hub.node(), post.channel);
  if (!profile) return refused(profile.error().display());
  if (!profile->commitment) return not_a_channel();

  const auto record = hub.node().bitname_data(bitnames::BitNameHash::of(post.author));
  if (!record) return refused(record.error().display());
  if (!*record) return refused(unknown_name(post.author));
  const auto& key = (*record)->signing_pubkey;
  if (!key) return refused(fmt::format("`{}` publishes no signing key", post.author));
  const auto verdict = hub.node().verify_signature(*signature, *key, bitnames::SigningDomain::Arbitrary, post.message());
  if (!verdict) return refused(verdict.error().display());
  if (!*verdict) return refused(fmt::format("that post isn't signed with the key `{}` publishes now", post.author));

  {
    // The block ends the life of `place` right after the fetch, so it is not held while the
    // declaration is read. Getting no place and being refused the host both give the same busy
    // answer.
    auto place = hub.begin_outbound_check(Hub::Outbound::channel_check, source);
    if (!place || !place->fetch_from(fetch_host(*profile))) return refused(std::string(BUSY));
    // The outcome comes back in `*profile`: the status and the document read below are what this
    // call leaves there.
    core::profile::fetch_document(std::nullopt, *profile, fetch_options(hub.config()));
  }
  std::optional<core::channel::Channel> channel;
  // Only a document with the status Verified is read as a declaration. Any other status leaves
  // `channel` empty and ends in the same refusal as a document that declares no channel.
  if (std::holds_alternative<core::profile::ProfileStatus::Verified>(profile->status.value) && profile->document) {
    channel = core::channel::of(post.channel, *profile->document);
  }
  if (!channel) return not_a_channel();
  // Comes last because who may post is known only from the fetched declaration.
  if (!channel->allows(post.author)) return refused(fmt::format("`{}` may not post to {}", post.author, post.channel));
  return {};
}

Outcome vorn_channel_post(Hub& hub, const Json& params, Context& context) {
  const Json* value = param(params, 0, "post");
  if (value == nullptr) return invalid("expected [post]");
  const auto post = core::channel::Post::from_json(*value);
  if (!post) return invalid("expected [post]");
  if (const auto fault = name_fault({post->channel, post->author})) return refused(std::string(*fault));

  if (post->text.size() > core::channel::MAX_POST_TEXT_BYTES) {
    return refused(fmt::format("that post is too long ({} bytes)", post->text.size()));
  }
  // The id is computed again from the channel, the author, the time and the text, so a post
  // altered in one of these is refused here, before check_post spends node calls and a fetch on
  // it.
  if (core::channel::post_id(post->channel, post->author, post->at_ms, post->text) != post->id) {
    return refused("that post's id doesn't match its contents");
  }
  if (auto checked = check_post(hub, *post, context.source); !checked) return tl::unexpected(std::move(checked.error()));
  if (auto stored = hub.channels().put(*post); !stored) return refused(stored.error().display());
  VORN_LOG_INFO(RPC_LOG_TARGET, "held a post channel={} author={}", logged(post->channel), logged(post->author));
  return Json(nullptr);
}

Outcome vorn_channel_posts(Hub& hub, const Json& params, Context& context) {
  const auto channel = text_param(params, 0, "channel");
  if (!channel) return invalid("expected [channel, limit]");
  // A limit that is missing or is no count, such as -1 or "20", falls back to 100 and is not
  // refused.
  const std::uint64_t limit = count_param(params, 1, "limit").value_or(DEFAULT_POST_LIMIT);
  const auto listed = hub.channels().list(*channel, limit);
  if (context.hold != nullptr) {
    // Room for the answer's tree and its text: each post's texts twice,
    // and again for what escaping adds, and its keys.
    std::size_t bytes = 0;
    // A post whose five texts come to 1000 bytes takes 3 * 1000 + 256 = 3256. The sum is made and
    // the room taken before the JSON tree is built, so a refusal spares that work.
    for (const auto& post : listed) {
      bytes += 3 * (post.id.size() + post.channel.size() + post.author.size() + post.text.size() +
                    post.signature.size()) + 256;
    }
    if (!context.hold->grow(bytes, BUDGET_WAIT)) return refused(std::string(BUSY));
  }
  Json posts = Json::array();
  for (const auto& post : listed) posts.push_back(Json(post.to_json()));
  return posts;
}

// ---- The method table ---------------------------------------------------------

// A method takes the hub, the params and what else it knows of the request.
using Method = Outcome (*)(Hub&, const Json&, Context&);

// The count is part of the type, so a new method needs a row here and a higher number. Too low a
// number does not compile; too high a number leaves a row with an empty name and a null pointer,
// which a request with an empty method name would match and call.
constexpr std::array<std::pair<std::string_view, Method>, 11> METHODS = {{
    {"vorn_publish", &vorn_publish},
    {"bitname_commit", &bitname_commit},
    {"vorn_resolver_info", &vorn_resolver_info},
    {"vorn_hub_info", &vorn_hub_info},
    {"vorn_mailbox_deposit", &vorn_mailbox_deposit},
    {"vorn_mailbox_fetch", &vorn_mailbox_fetch},
    {"vorn_mailbox_ack", &vorn_mailbox_ack},
    {"vorn_endpoint_put", &vorn_endpoint_put},
    {"vorn_endpoint_get", &vorn_endpoint_get},
    {"vorn_channel_post", &vorn_channel_post},
    {"vorn_channel_posts", &vorn_channel_posts},
}};

}  // namespace

// Takes an object by its keys or an array [id, method, params] by position, so [1,
// "vorn_hub_info"] reads as id 1 with no params given. A missing id or params leaves the field as
// RpcRequest starts it. A method that is missing or not a string, a longer array or any other JSON
// type gives nullopt.
std::optional<RpcRequest> RpcRequest::from_json(const Json& body) {
  RpcRequest request;
  const Json* method = nullptr;
  if (body.is_object()) {
    if (const auto id = body.find("id"); id != body.end()) request.id = *id;
    if (const auto found = body.find("method"); found != body.end()) method = &*found;
    if (const auto params = body.find("params"); params != body.end()) request.params = *params;
  } else if (body.is_array()) {
    if (body.size() > 3) return std::nullopt;
    if (!body.empty()) request.id = body[0];
    if (body.size() > 1) method = &body[1];
    if (body.size() > 2) request.params = body[2];
  } else {
    return std::nullopt;
  }
  if (method == nullptr || !method->is_string()) return std::nullopt;
  request.method = method->get<std::string>();
  return request;
}

// Reads the same two shapes but moves the id and params out, sparing a copy of large params. The
// method is checked before anything is moved, so a refused body stays whole. What reaches the last
// line, an array of the wrong length or a value that is neither object nor array, is refused by
// the copying overload.
std::optional<RpcRequest> RpcRequest::from_json(Json&& body) {
  if (body.is_object()) {
    const auto method = body.find("method");
    if (method == body.end() || !method->is_string()) return std::nullopt;
    RpcRequest request;
    request.method = method->get<std::string>();
    if (const auto id = body.find("id"); id != body.end()) request.id = std::move(*id);
    if (const auto params = body.find("params"); params != body.end()) request.params = std::move(*params);
    return request;
  }
  if (body.is_array() && body.size() >= 2 && body.size() <= 3) {
    if (!body[1].is_string()) return std::nullopt;
    RpcRequest request;
    request.method = body[1].get<std::string>();
    request.id = std::move(body[0]);
    if (body.size() > 2) request.params = std::move(body[2]);
    return request;
  }
  return from_json(static_cast<const Json&>(body));
}

const Json* param(const Json& params, std::size_t position, std::string_view name) {
  const Json* value = nullptr;
  if (params.is_object()) {
    if (const auto found = params.find(name); found != params.end()) value = &*found;
  } else if (params.is_array()) {
    if (position < params.size()) value = &params[position];
  }
  // A null counts as missing, so a caller using positions can pass over an optional param and
  // still give a later one. The pointer leads into `params` and must not outlive it.
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// The keys go in alphabetically, so the reply reads the same whether Json sorts its keys or keeps
// their order of insertion. The reply json_rpc_reply writes by hand follows this order too; change
// them together.
Json rpc_ok(Json id, Json result) {
  Json reply = Json::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

Json rpc_err(Json id, std::int64_t code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::string shown_method(std::string_view method) {
  if (method.size() <= MAX_SHOWN_METHOD_BYTES) return std::string(method);
  // Cut at a character's start, so the text stays UTF-8.
  std::size_t end = MAX_SHOWN_METHOD_BYTES;
  while (end > 0 && (static_cast<unsigned char>(method[end]) & 0xC0) == 0x80) --end;
  // If a three-byte character starts one byte before the limit, the loop steps back from its
  // second byte to its first, and the whole character is left out. The mark added here takes three
  // bytes itself, so the result can be up to three bytes over MAX_SHOWN_METHOD_BYTES.
  return std::string(method.substr(0, end)) + "…";
}

RpcReply json_rpc_reply(Hub& hub, const RpcRequest& request, ByteBudget::Hold* hold) {
  RpcReply reply;
  for (const auto& [name, method] : METHODS) {
    if (name != request.method) continue;
    Context context{.source = request.source, .hold = hold, .text = std::nullopt};
    auto outcome = method(hub, request.params, context);
    if (!outcome) {
      reply.head = util::json::dump_compact(rpc_err(request.id, outcome.error().code, std::move(outcome.error().message)));
    } else if (!context.text) {
      reply.head = util::json::dump_compact(rpc_ok(request.id, std::move(*outcome)));
    } else {
      // {"id":…,"jsonrpc":"2.0","result":…}: the keys in order, the result
      // as written.
      reply.head = fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":)", util::json::dump_compact(request.id));
      // Swapped, not copied, since a listing can be large. For the id 7 and an empty mailbox the
      // three parts are {"id":7,"jsonrpc":"2.0","result": then [] then }, and only joined in this
      // order do they make valid JSON.
      reply.result.swap(*context.text);
      reply.tail.push_back('}');
    }
    return reply;
  }
  reply.head = util::json::dump_compact(
      rpc_err(request.id, METHOD_NOT_FOUND, fmt::format("Method not found: {}", shown_method(request.method))));
  return reply;
}

Json json_rpc(Hub& hub, const RpcRequest& request) {
  const RpcReply reply = json_rpc_reply(hub, request);
  // An empty `result` means the head is the whole reply; a listing sent as text has at least its
  // two brackets, so the two cases cannot be confused. The parsed value is taken without a check
  // because the text was written by json_rpc_reply just above.
  if (reply.result.empty()) return *util::json::parse_strict(reply.head);
  return *util::json::parse_strict(reply.head + reply.result + reply.tail);
}

}  // namespace vorn::hub
