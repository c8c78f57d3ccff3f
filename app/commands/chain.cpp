/*
 * Answers three commands about the sidechain and the Bitcoin mainchain, asking the node over RPC
 * and, for the mainchain height, a separate enforcer over HTTP. A snapshot starts with node
 * queries that run at once, then goes on to the ones that need an earlier answer, the enforcer,
 * and last the name book's jobs. Inside a snapshot a failed query becomes an absent value or an
 * error text in its field, whereas the two single-question commands turn a failure into a command
 * error. The name book is shared with the rest of the program, so its jobs are copied under the
 * lock and the slow node calls work on the copy.
 */
#include "app/commands/chain.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/commands/concurrent.hpp"
#include "app/commands/with_state.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace chain {

namespace {

using util::json::OrderedJson;

// Starts with a slash, which is why mainchain_tip strips the slashes at the end of the configured
// address before joining the two.
constexpr std::string_view CHAIN_TIP_PATH = "/cusf.mainchain.v1.ValidatorService/GetChainTip";
// The enforcer's reply is a few hundred bytes; anything past this is refused.
constexpr std::size_t MAX_ENFORCER_REPLY = 1024 * 1024;
constexpr std::string_view NEVER_SEEN = "This node has never seen that transaction.";

// Keeps the key in the reply with a null value, so a reader finds the same set of keys whether or
// not the value is known.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Filled by on_data while the transfer runs, so it has to outlive curl_easy_perform.
struct Reply {
  std::string body;
  bool over_cap = false;
};

// libcurl may deliver one reply in several blocks, so each call appends to what came before.
// Returning exactly the length received tells libcurl to go on.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t length = size * count;
  // Checked before appending, so the body never grows past the cap. With 1,048,000 bytes held, a
  // block of 576 still fits, as it makes exactly 1,048,576, while one of 577 is refused whole.
  if (reply->body.size() + length > MAX_ENFORCER_REPLY) {
    reply->over_cap = true;
    return 0;  // ends the transfer with an error
  }
  reply->body.append(data, length);
  return length;
}

// One POST of "{}" to the enforcer's chain-tip method, on a client of its
// own: no credentials, no redirects, only http and https.
std::optional<std::string> post_chain_tip(const std::string& url, std::chrono::milliseconds timeout) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::nullopt;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (headers != nullptr) headers = curl_slist_append(headers, "Accept:");  // no header of libcurl's own
  // libcurl keeps the pointer to this list and does not copy it, so the list must stay alive until
  // the transfer has ended.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (!header_list) return std::nullopt;

  Reply reply;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The body is not copied by libcurl; a literal lives long enough, a temporary string would not.
  // The size set next is the length of this text and must change with it.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // Bounds the whole transfer, connecting included. libcurl reads 0 as no limit at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // The HTTP status is not looked at, so an error page also comes back as a body; height_in then
  // yields no height unless the expected JSON is there.
  if (curl_easy_perform(h) != CURLE_OK || reply.over_cap) return std::nullopt;
  // The explicit move is needed because a member of a local is not moved from automatically on
  // return.
  return std::move(reply.body);
}

// The integer at /blockHeaderInfo/height, which must lie in 0 to 2^64 - 1.
std::optional<std::uint64_t> height_in(std::string_view body) {
  const auto json = util::json::parse_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  const auto info = json->find("blockHeaderInfo");
  if (info == json->end() || !info->is_object()) return std::nullopt;
  const auto height = info->find("height");
  // Takes a plain non-negative integer only: 800000 passes, while -1, 1.5 and "800000" in quotes
  // give no height.
  if (height == info->end() || !height->is_number_unsigned()) return std::nullopt;
  return height->get<std::uint64_t>();
}

// The caller words the pending and done stages, since they differ between rotations and profiles;
// the failure text is the same for both.
std::string stage_detail(const core::identity::UpdateStage& stage, std::string_view pending, std::string_view done) {
  using S = core::identity::UpdateStage;
  return std::visit(util::Overloaded{
                        [&](const S::Pending&) { return std::string(pending); },
                        [&](const S::Done&) { return std::string(done); },
                        [](const S::Failed& failed) { return fmt::format("failed: {}", failed.reason); },
                    },
                    stage.value);
}

// The transaction id lives in the stage, not in the job, so only a job still reserving or
// registering shows one. A done or failed registration has none, and its confirmation therefore
// stays unknown without a call to the node.
PendingJob registration_job(const core::identity::Registration& job) {
  using S = core::identity::Stage;
  // Filled by position, so the order here must follow the order of the fields in PendingJob.
  PendingJob shown{"registration", job.name, std::nullopt, std::nullopt, "", job.started_at_ms};
  std::visit(util::Overloaded{
                 [&](const S::Reserving& stage) {
                   shown.txid = stage.txid;
                   shown.detail = "reserving the name";
                 },
                 [&](const S::Registering& stage) {
                   shown.txid = stage.txid;
                   shown.detail = "registering, with your keys";
                 },
                 [&](const S::Done& stage) { shown.detail = fmt::format("registered as {}", stage.seq_id); },
                 [&](const S::Failed& stage) { shown.detail = fmt::format("failed: {}", stage.reason); },
             },
             job.stage.value);
  return shown;
}

// Holds full copies of the name book's lists, so nothing points into the book once its lock is
// released.
struct JobLists {
  std::vector<core::identity::Registration> registrations;
  std::vector<core::identity::KeyRotation> rotations;
  std::vector<core::profile::ProfilePublish> profiles;
};

}  // namespace

void to_json(OrderedJson& json, const ChainTip& tip) {
  json = OrderedJson::object();
  json["height"] = or_null(tip.height);
  json["hash"] = or_null(tip.hash);
  json["error"] = or_null(tip.error);
}

void to_json(OrderedJson& json, const PendingJob& job) {
  json = OrderedJson::object();
  json["kind"] = job.kind;
  json["name"] = job.name;
  json["txid"] = or_null(job.txid);
  json["confirmed"] = or_null(job.confirmed);
  json["detail"] = job.detail;
  json["started_at_ms"] = job.started_at_ms;
}

// The nested tips and jobs are converted by the to_json overloads above.
void to_json(OrderedJson& json, const ChainInspect& inspect) {
  json = OrderedJson::object();
  json["mainchain"] = inspect.mainchain;
  json["sidechain"] = inspect.sidechain;
  json["wealth_sats"] = or_null(inspect.wealth_sats);
  json["withdrawal_bundle"] = inspect.withdrawal_bundle;
  json["bmm_inclusions"] = inspect.bmm_inclusions;
  json["jobs"] = inspect.jobs;
}

void to_json(OrderedJson& json, const TransactionStatus& status) {
  json = OrderedJson::object();
  json["confirmations"] = or_null(status.confirmations);
  json["confirmed"] = status.confirmed;
  json["fee_sats"] = status.fee_sats;
  json["txid"] = status.txid;
}

ChainTip mainchain_tip(std::string_view url, std::optional<std::string> hash, std::chrono::milliseconds timeout) {
  // Only the request uses the trimmed address; the error text quotes it as it was given.
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const auto body = post_chain_tip(fmt::format("{}{}", base, CHAIN_TIP_PATH), timeout);
  const auto height = body ? height_in(*body) : std::nullopt;
  // No connection, a timeout, an oversized reply and a body without a usable height all end here
  // with the same text. The hash came from the node, so it is kept.
  if (!height) return ChainTip{std::nullopt, std::move(hash), fmt::format("no enforcer answered at {}", url)};
  // A height past 32 bits keeps its low 32 bits.
  return ChainTip{static_cast<std::uint32_t>(*height), std::move(hash), std::nullopt};
}

std::optional<bool> confirmation(const bitnames::RpcClient& client, const std::optional<std::string>& txid) {
  if (!txid) return std::nullopt;
  const auto info = client.get_transaction_info(*txid);
  // Two layers are tested: the call itself may fail, or it may succeed and report that the node
  // does not know the transaction.
  if (!info || !*info) return std::nullopt;
  return (*info)->txin.has_value();
}

std::vector<PendingJob> pending_jobs(AppState& state, const bitnames::RpcClient& client) {
  // Copied under the lock, asked about after it is released.
  const JobLists lists = state.with_names([](names::NameBook& book) {
    return JobLists{book.registrations(), book.rotations(), book.profiles()};
  });
  std::vector<PendingJob> jobs;
  jobs.reserve(lists.registrations.size() + lists.rotations.size() + lists.profiles.size());
  for (const auto& job : lists.registrations) jobs.push_back(registration_job(job));
  for (const auto& job : lists.rotations) {
    jobs.push_back(PendingJob{"key rotation", job.name, job.txid, std::nullopt,
                              stage_detail(job.stage, "new keys, waiting for a block", "new keys are live"),
                              job.started_at_ms});
  }
  for (const auto& job : lists.profiles) {
    jobs.push_back(PendingJob{"profile", job.name, job.txid, std::nullopt,
                              stage_detail(job.stage, "commitment sent, waiting for a block", "published and committed"),
                              job.started_at_ms});
  }
  // One blocking call per job that has a txid, so the time this takes grows with the name book.
  for (auto& job : jobs) job.confirmed = confirmation(client, job.txid);
  // With a registration started at 100 and a rotation and a profile both at 200, the result is
  // rotation, profile, registration. The stable sort keeps the order in which the lists were
  // appended for equal times.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const PendingJob& a, const PendingJob& b) { return a.started_at_ms > b.started_at_ms; });
  return jobs;
}

ChainInspect inspect(AppState& state, const bitnames::RpcClient& client, std::chrono::milliseconds enforcer_timeout) {
  // The five questions at once; every answer is waited for before `client`
  // can go away.
  auto sidechain_hash = start([&client] { return client.get_best_sidechain_block_hash(); });
  auto mainchain_hash = start([&client] { return client.get_best_mainchain_block_hash(); });
  auto wealth = start([&client] { return client.sidechain_wealth(); });
  auto bundle = start([&client] { return client.pending_withdrawal_bundle(); });
  // Runs on the calling thread while the other four are under way, so it needs no task of its own.
  auto block_count = client.getblockcount();
  auto sidechain_hash_answer = sidechain_hash.get();
  auto mainchain_hash_answer = mainchain_hash.get();
  auto wealth_answer = wealth.get();
  auto bundle_answer = bundle.get();

  ChainInspect result;
  std::optional<std::string> main_hash;
  if (mainchain_hash_answer) main_hash = std::move(*mainchain_hash_answer);
  // This question takes the mainchain hash as its argument, so it can't join the first round.
  // Without a hash, or when the call fails, the list stays empty.
  if (main_hash) {
    if (auto inclusions = client.get_bmm_inclusions(*main_hash)) result.bmm_inclusions = std::move(*inclusions);
  }

  const std::string enforcer = state.node_settings().mainchain_url;
  // A blank setting means there is no enforcer to ask, so the height is absent without an error; a
  // configured one that fails does give an error.
  result.mainchain = util::is_blank(enforcer) ? ChainTip{std::nullopt, main_hash, std::nullopt}
                                              : mainchain_tip(enforcer, main_hash, enforcer_timeout);

  if (block_count) {
    result.sidechain.height = *block_count;
  } else {
    // Only a failed block count is reported as the sidechain's error; a failed hash query just
    // leaves the hash absent.
    result.sidechain.error = block_count.error().display();
  }
  if (sidechain_hash_answer) result.sidechain.hash = std::move(*sidechain_hash_answer);
  if (wealth_answer) result.wealth_sats = *wealth_answer;
  // True only when the query succeeded and there is a bundle, so a failed query reads the same as
  // no bundle.
  result.withdrawal_bundle = bundle_answer && bundle_answer->has_value();
  result.jobs = pending_jobs(state, client);
  return result;
}

}  // namespace chain

namespace {

// Having no RPC client is the one failure that refuses the snapshot as a whole.
CommandResult<chain::ChainInspect> chain_inspect(AppState& state) {
  auto client = state.rpc();
  if (!client) return tl::unexpected(std::move(client.error()));
  return chain::inspect(state, **client);
}

CommandResult<std::string> chain_request_bmm(const AppState& state) {
  auto client = state.rpc();
  if (!client) return tl::unexpected(std::move(client.error()));
  // Success means that the node accepted the request, not that a block exists yet, which is what
  // the fixed reply says.
  if (auto mined = (*client)->mine(); !mined) {
    return tl::unexpected(CommandError(ErrorKind::bmm_failed, mined.error().display()));
  }
  return std::string(chain::BMM_REQUESTED);
}

CommandResult<chain::TransactionStatus> chain_transaction(const AppState& state, const std::string& txid) {
  auto client = state.rpc();
  if (!client) return tl::unexpected(std::move(client.error()));
  auto info = (*client)->get_transaction_info(txid);
  if (!info) return tl::unexpected(CommandError(ErrorKind::node, info.error().display()));
  // The node answered but knows no such transaction, which callers can tell by its error kind from
  // a node that failed to answer.
  if (!*info) return tl::unexpected(CommandError(ErrorKind::not_found, std::string(chain::NEVER_SEEN)));
  return chain::TransactionStatus{(*info)->confirmations, (*info)->txin.has_value(), (*info)->fee_sats, txid};
}

}  // namespace

// The names given here are what callers send, so renaming a command or the "txid" argument breaks
// them.
void register_chain(Registry& registry) {
  registry.add("chain_inspect", with_state([](AppState& state) { return chain_inspect(state); }));
  registry.add("chain_request_bmm", with_state([](AppState& state) { return chain_request_bmm(state); }));
  registry.add("chain_transaction",
               with_state([](AppState& state, const std::string& txid) { return chain_transaction(state, txid); }),
               arg<std::string>("txid"));
}

}  // namespace vorn::app::commands
