// fuzz-seeds OUT: writes the seed corpus of every fuzz target into
// OUT/<target>/, each file made by the project's own writers (or, for what
// only a peer's library writes, a QUIC Initial packet, by hand). The corpus
// under tests/fuzz/corpus was made with it; run it again after a format
// changes.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/secrets/vault.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/types.hpp"
#include "bitnames-rpc/url.hpp"
#include "chat/p2p/address.hpp"
#include "chat/p2p/endpoint_id.hpp"
#include "chat/p2p/quic_conn.hpp"
#include "chat/p2p/relay.hpp"
#include "core/backup/backup.hpp"
#include "core/chat/envelope.hpp"
#include "core/files/container.hpp"
#include "core/files/signatures.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "core/password/password.hpp"
#include "core/profile/document.hpp"
#include "tests/fuzz/conversation.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
namespace json = vorn::util::json;
namespace util = vorn::util;
namespace core = vorn::core;

namespace {

fs::path out_root;

void put(const std::string& target, const std::string& name, util::ByteView bytes) {
  const fs::path dir = out_root / target;
  fs::create_directories(dir);
  std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, util::as_bytes(text));
}

// A selector byte, then the rest.
void put(const std::string& target, const std::string& name, std::uint8_t selector, util::ByteView rest) {
  util::Bytes bytes{selector};
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  put(target, name, util::ByteView(bytes));
}

util::Bytes counting(std::size_t n, std::uint8_t from = 0) {
  util::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

json::OrderedJson sample_value() {
  json::OrderedJson value;
  value["name"] = "alice";
  value["max"] = std::numeric_limits<std::uint64_t>::max();
  value["min"] = std::numeric_limits<std::int64_t>::min();
  value["ratio"] = 0.1;
  value["list"] = json::OrderedJson::array({1, "two", nullptr, true, json::OrderedJson::object()});
  value["text"] = "tab\t quote\" backslash\\ snowman \u2603 nul\u0001";
  return value;
}

void json_seeds() {
  const auto value = sample_value();
  put("json", "compact", json::dump_compact(value));
  put("json", "pretty", json::dump_pretty(value));
  put("json", "scalar", json::dump_compact(json::OrderedJson(-12.5e300)));
  put("json", "nested", json::dump_compact(json::OrderedJson::parse("[[[[{\"a\":[[{}]]}]]]]")));
}

void codec_seeds() {
  put("codecs", "hex", util::hex_encode(counting(20)));
  put("codecs", "base64", util::base64_encode(counting(31)));
  put("codecs", "base32", util::base32_encode(counting(32)));
  util::Bytes zeros(3, 0);
  const auto tail = counting(20, 1);
  zeros.insert(zeros.end(), tail.begin(), tail.end());
  put("codecs", "base58", util::base58_encode(zeros));
  put("codecs", "bech32m", util::bech32m_encode("bn-svk", counting(32)));
}

void url_seeds() {
  for (const char* text : {"http://user:secret@Example.COM:8080/a/./b/../c?q=1#top", "https://[::1]:8443/rpc",
                           "http://127.0.0.1:6000", "https://xn--nxasmq6b.example/%7Euser"}) {
    put("url", std::to_string(std::hash<std::string_view>{}(text) % 100000), bitnames::parse_url(text).value().href());
  }
}

void node_record_seeds() {
  const std::string svk = util::bech32m_encode("bn-svk", util::ed25519_from_seed(counting(32)).public_key);
  const std::string enc = util::bech32m_encode("bn-enc", util::x25519_public(counting(32, 5)));
  put("node_records", "svk", 0, util::as_bytes(svk));
  put("node_records", "enc", 0, util::as_bytes(enc));
  put("node_records", "hash", 0, util::as_bytes(bitnames::BitNameHash::of("alice").to_hex()));
  put("node_records", "signature", 0, util::as_bytes("0x" + util::hex_encode(counting(64))));
  put("node_records", "address", 0, util::as_bytes(util::base58_encode(counting(20, 9))));
  put("node_records", "v4", 0, util::as_bytes(std::string("192.0.2.7:6000")));
  put("node_records", "v6", 0, util::as_bytes(std::string("[2001:db8::7]:6000")));

  bitnames::BitNameData data;
  data.seq_id = "3";
  data.commitment = bitnames::BitNameHash::of("document").bytes();
  data.socket_addr_v4 = bitnames::SocketAddrV4::parse("192.0.2.7:6000");
  data.encryption_pubkey = bitnames::EncryptionPubKey::parse(enc).value();
  data.signing_pubkey = bitnames::VerifyingKey::parse(svk).value();
  data.paymail_fee_sats = 1000;
  json::Json record = data.to_json();
  record["seq_id"] = data.seq_id;
  put("node_records", "bitname_data", 1, util::as_bytes(json::dump_compact(record)));
  json::Json map = json::Json::object();
  map[bitnames::BitNameHash::of("alice").to_hex()] = record;
  put("node_records", "bitname_map", 1, util::as_bytes(json::dump_compact(map)));
}

void profile_seeds() {
  auto document = json::parse_strict(
      R"({"name":"Alice","bio":"hi \u00e9","pay":{"btc":"bc1qexample"},"chat":{"hubs":["http://127.0.0.1:1"]},"n":[1e21,1.5e-7,-0,100]})",
      core::profile::DOCUMENT_PARSE_OPTIONS);
  put("profile", "document", core::profile::canonical_bytes(document.value()));
}

void armor_seeds(vorn::fuzz::FixedNode& node) {
  namespace armor = core::armor;
  armor::SealedMessage sealed{"bob", std::string(64, 'a'), 2, 7, std::string(64, 'b'), std::nullopt,
                              util::base64_encode(counting(80))};
  put("armor", "sealed", sealed.armor());
  put("armor", "encrypted", armor::EncryptedMessage{"bob", "bn-enc1example", "opaque wallet text"}.armor());
  put("armor", "password",
      armor::PasswordMessage{util::base64_encode(counting(16)), util::base64_encode(counting(24)), 65536, 3, 1,
                             util::base64_encode(counting(40))}
          .armor());
  put("armor", "file_signature",
      armor::FileSignature{"alice", "bn-svk1example", "report.pdf", 1234, std::string(64, 'c'), "0x00"}.armor());
  put("armor", "signed", node.sign("alice", "first line\n- a dash line\n-----BEGIN not a marker\nlast").value().armored);
}

std::string password_block(std::string_view text) {
  const auto salt = counting(16, 3);
  const auto nonce = counting(24, 4);
  auto key = core::password::derive(util::as_bytes(std::string("correct horse")), salt, 64, 1, 1).value();
  core::armor::PasswordMessage message;
  message.salt = util::base64_encode(salt);
  message.nonce = util::base64_encode(nonce);
  message.m = 64;
  message.t = 1;
  message.p = 1;
  message.ciphertext = util::base64_encode(util::xchacha_seal(key.view(), nonce, util::as_bytes(text)));
  return message.armor();
}

void password_seeds(vorn::fuzz::FixedNode& node) {
  put("password", "plain", password_block("a secret note"));
  put("password", "signed", password_block(node.sign("alice", "signed and sealed").value().armored));
}

void container_seeds(vorn::fuzz::FixedNode& node) {
  const std::string text = "the content of a small file\n";
  const auto content = util::as_bytes(text);
  put("container", "plain", core::files::encrypt_bytes(node, "bob", "notes.txt", content, std::nullopt).value().bytes);
  put("container", "signed",
      core::files::encrypt_bytes(node, "bob", "report.txt", content, std::string_view("alice")).value().bytes);
  put("container", "empty", core::files::encrypt_bytes(node, "bob", "empty", {}, std::nullopt).value().bytes);
}

void backup_seeds() {
  namespace backup = core::backup;
  backup::Bundle bundle;
  bundle.exported_at_ms = 1'700'000'000'000;
  bundle.own_names = {"alice", "alice2"};
  const std::string plaintext = json::dump_compact(bundle.to_json());

  const auto salt = counting(16, 6);
  const auto nonce = counting(24, 7);
  backup::Header header;
  header.salt = util::base64_encode(salt);
  header.nonce = util::base64_encode(nonce);
  header.memory_kib = 64;
  header.iterations = 1;
  header.lanes = 1;
  auto key = backup::derive("correct horse", salt, 64, 1, 1).value();
  const auto ciphertext = util::xchacha_seal(key.view(), nonce, util::as_bytes(plaintext));
  const std::string header_text = json::dump_compact(header.to_json());
  util::Bytes file(backup::MAGIC.begin(), backup::MAGIC.end());
  const auto length = static_cast<std::uint32_t>(header_text.size());
  for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<std::uint8_t>(length >> shift));
  file.insert(file.end(), header_text.begin(), header_text.end());
  file.insert(file.end(), ciphertext.begin(), ciphertext.end());
  put("backup", "file", 0, file);
  put("backup", "bundle", 1, util::as_bytes(plaintext));
  put("backup", "header", 2, util::as_bytes(header_text));
}

void vault_seeds() {
  namespace vault = vorn::app::vault;
  vault::VaultKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i + 1);
  const auto keyed = vault::Vault::from_key(key);
  const fs::path scratch = fs::temp_directory_path() / ("vorn-fuzz-seeds-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  int i = 0;
  for (const auto& value : {sample_value(), json::OrderedJson::array({"a", 1}), json::OrderedJson::object()}) {
    const fs::path path = scratch / "file.vault";
    if (!keyed.save_json(path, value)) throw std::runtime_error("cannot write a vault file");
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    put("vault", "file" + std::to_string(i++), bytes);
  }
  fs::remove_all(scratch);
  vault::Envelope envelope;
  envelope.nonce = util::base64_encode(counting(24));
  envelope.ciphertext = util::base64_encode(counting(16));
  auto array = json::OrderedJson::array({envelope.v, envelope.nonce, envelope.ciphertext});
  put("vault", "array", json::dump_compact(array));
}

core::hub::EndpointRecord endpoint_record(std::uint64_t at_ms) {
  const auto key = util::ed25519_from_seed(counting(32, 11));
  core::hub::EndpointRecord record;
  record.endpoint_id = util::hex_encode(key.public_key);
  record.addresses = {"127.0.0.1:4433", "[::1]:4433"};
  record.relay_url = "vorn-relay://127.0.0.1:3340";
  record.at_ms = at_ms;
  const std::string message = record.message();
  record.signature = util::hex_encode(util::ed25519_sign(key, util::as_bytes(message)));
  return record;
}

void record_seeds(const vorn::fuzz::Conversation& conversation) {
  core::chat::Envelope envelope{"alice", conversation.blocks_to_bob.front(), 1'700'000'000'000, std::nullopt};
  put("records", "envelope", envelope.to_json_text());
  envelope.attachment = util::base64_encode(counting(48));
  put("records", "envelope_attachment", envelope.to_json_text());
  put("records", "envelope_array",
      json::dump_compact(json::OrderedJson::array({envelope.from, envelope.armored, envelope.sent_at_ms})));

  core::hub::HubInfo info;
  info.name = "hub";
  info.roles = {"resolver", "directory", "channels", "mailbox"};
  info.relay_url = "vorn-relay://127.0.0.1:3340";
  info.retention_days = 14;
  info.max_envelope_bytes = 1 << 20;
  info.max_envelopes_per_name = 500;
  info.version = "0.1.2";
  put("records", "hub_info", info.to_json_text());

  core::hub::Waiting waiting;
  waiting.id = std::string(32, 'e');
  waiting.from = "alice";
  waiting.armored = envelope.armored;
  waiting.sent_at_ms = 1'700'000'000'000;
  waiting.stored_at_ms = 1'700'000'000'500;
  put("records", "waiting", waiting.to_json_text());
  const std::vector<core::hub::Waiting> list{waiting, waiting};
  put("records", "waiting_list", json::dump_compact(core::hub::Waiting::list_to_json_value(list)));
  put("records", "endpoint", endpoint_record(1'700'000'000'000).to_json_text());
}

void sealed_seeds(const vorn::fuzz::Conversation& conversation) {
  int i = 0;
  for (const auto& block : conversation.blocks_to_bob) put("sealed", "to_bob" + std::to_string(i++), block);
}

void session_seeds(const vorn::fuzz::Conversation& conversation) {
  put("session", "alice", json::dump_compact(conversation.alice.to_json()));
  put("session", "bob", json::dump_compact(conversation.bob.to_json()));
  auto skipping = conversation.bob;
  (void)skipping.skip_to(4);
  put("session", "bob_skipped", json::dump_compact(skipping.to_json()));
  const auto fresh = core::ratchet::Session::start(vorn::fuzz::bob_prekey().public_key, vorn::fuzz::fixed_random(3));
  put("session", "started", json::dump_compact(fresh.value().to_json()));
  put("session", "key_pair", json::dump_compact(vorn::fuzz::bob_prekey().to_json()));
}

void hub_rpc_seeds(const vorn::fuzz::Conversation& conversation) {
  const auto request = [](json::Json id, std::string method, json::Json params) {
    return json::dump_compact(json::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  };
  put("hub_rpc", "hub_info", request(1, "vorn_hub_info", json::Json::array()));
  put("hub_rpc", "resolver_info", request("a", "vorn_resolver_info", nullptr));
  put("hub_rpc", "endpoint_put",
      request(2, "vorn_endpoint_put", json::Json::array({endpoint_record(vorn::fuzz::HUB_NOW_MS).to_json_value()})));
  put("hub_rpc", "endpoint_get",
      request(3, "vorn_endpoint_get", json::Json{{"endpoint_id", endpoint_record(0).endpoint_id}}));
  put("hub_rpc", "commit",
      request(4, "bitname_commit", json::Json::array({bitnames::BitNameHash::of("x").to_hex()})));
  put("hub_rpc", "fetch",
      request(5, "vorn_mailbox_fetch", json::Json::array({"alice", vorn::fuzz::HUB_NOW_MS, "0x" + std::string(128, '0')})));
  put("hub_rpc", "deposit",
      request(6, "vorn_mailbox_deposit",
              json::Json::array({"bob", "alice", conversation.blocks_to_bob.front(), vorn::fuzz::HUB_NOW_MS,
                                 vorn::fuzz::HUB_NOW_MS, "0x" + std::string(128, '0')})));
  put("hub_rpc", "ack",
      request(7, "vorn_mailbox_ack",
              json::Json::array({"alice", json::Json::array({std::string(32, 'e')}), vorn::fuzz::HUB_NOW_MS, "0x00"})));
  put("hub_rpc", "posts", request(8, "vorn_channel_posts", json::Json::array({"news"})));
  put("hub_rpc", "positional", json::dump_compact(json::Json::array({9, "vorn_hub_info", json::Json::array()})));
}

void relay_seeds() {
  namespace relay = vorn::chat::p2p::relay;
  util::ByteArray<32> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  util::Bytes stream;
  for (const auto& frame : {relay::encode(relay::FrameType::datagram, id, counting(100)),
                            relay::encode(relay::FrameType::ping, {}), relay::encode(relay::FrameType::pong, {}),
                            relay::encode(relay::FrameType::not_here, id)}) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  put("relay", "frames", 7, stream);
  put("relay", "largest", 63, relay::encode(relay::FrameType::datagram, id, util::Bytes(relay::MAX_PAYLOAD, 1)));
}

void quic_seeds() {
  namespace p2p = vorn::chat::p2p;
  // A client's first Initial packet as a QUIC version 1 library lays it out:
  // long header, fixed bit, type Initial, then version, both connection IDs,
  // an empty token and the length of the (here meaningless) protected rest.
  util::Bytes initial{0xc3, 0x00, 0x00, 0x00, 0x01, 8};
  const auto dcid = counting(8, 0x10);
  const auto scid = counting(8, 0x20);
  initial.insert(initial.end(), dcid.begin(), dcid.end());
  initial.push_back(8);
  initial.insert(initial.end(), scid.begin(), scid.end());
  initial.push_back(0);  // token length
  initial.push_back(0x44);
  initial.push_back(0xa0);  // length 1184
  initial.resize(initial.size() + 1184, 0);
  put("quic", "initial", initial);
  put("quic", "refusal", p2p::detail::QuicConn::refuse_initial(1, dcid, scid, "busy"));
  util::Bytes short_header{0x40};
  short_header.insert(short_header.end(), dcid.begin(), dcid.end());
  short_header.resize(64, 0);
  put("quic", "short", short_header);
  put("quic", "v4", p2p::SocketAddr::v4({127, 0, 0, 1}, 4433).to_string());
  put("quic", "v6", p2p::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433).to_string());
  put("quic", "relay_url", p2p::RelayUrl::parse("vorn-relay://127.0.0.1:3340").value().to_string());
  put("quic", "endpoint_id",
      p2p::EndpointId::from_bytes(util::ed25519_from_seed(counting(32, 11)).public_key).value().to_string());
}

void checksum_seeds() {
  const fs::path scratch = fs::temp_directory_path() / ("vorn-fuzz-seeds-sums-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::vector<fs::path> paths;
  for (const char* name : {"a.txt", "report.pdf", "b.txt"}) {
    paths.push_back(scratch / name);
    std::ofstream(paths.back(), std::ios::binary) << (std::string(name) == "a.txt" ? "first file\n" : name);
  }
  const fs::path list = core::files::default_checksums_path(scratch);
  if (!core::files::create_checksums(paths, list)) throw std::runtime_error("cannot write a checksum list");
  std::ifstream file(list, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  put("checksums", "list", bytes);
  fs::remove_all(scratch);
  put("checksums", "one",
      core::files::write_checksum_list({{util::blake3_hex(std::string_view("first file\n")), "a.txt"}}));
}

void relay_greeting_seeds() {
  namespace relay = vorn::chat::p2p::relay;
  util::ByteArray<relay::CHALLENGE_SIZE> challenge{};
  const auto filled = counting(relay::CHALLENGE_SIZE, 40);
  std::copy(filled.begin(), filled.end(), challenge.begin());
  auto bytes = relay::greeting(challenge);
  put("relay_greeting", "greeting", util::ByteView(bytes));
  const auto answer = relay::answer(counting(32, 11), "vorn-relay://127.0.0.1:3340", challenge);
  bytes.insert(bytes.end(), answer.begin(), answer.end());
  put("relay_greeting", "answered", util::ByteView(bytes));
}

void hub_http_seeds() {
  auto document = json::parse_strict(vorn::fuzz::HUB_DOCUMENT, core::profile::DOCUMENT_PARSE_OPTIONS).value();
  const std::string commitment = util::blake3_hex(core::profile::canonical_bytes(document));
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const auto get = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
  };
  put("hub_http", "health", get("/health"));
  put("hub_http", "commitment", get("/v1/commitments/" + commitment));
  put("hub_http", "commitment_upper", get("/v1/commitments/" + upper(commitment) + "?x=1"));
  put("hub_http", "name", get("/v1/names/alice"));
  put("hub_http", "pay", get("/v1/names/alice/pay"));
  put("hub_http", "escaped", get("/v1/names/al%69ce?q=%2F&r"));
  const std::string body =
      json::dump_compact(json::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "vorn_hub_info"}, {"params", json::Json::array()}});
  put("hub_http", "rpc",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body + get("/health"));
  put("hub_http", "chunked",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
          fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
  put("hub_http", "options",
      "OPTIONS /v1/names/alice HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\nAccess-Control-Request-Method: GET\r\n\r\n");
}

void node_reply_seeds() {
  const auto reply = [](int status, const std::string& extra, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}", status,
                       extra, body.size(), body);
  };
  put("node_reply", "result", reply(200, "", json::dump_compact(json::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", 812}})));
  put("node_reply", "error",
      reply(200, "", json::dump_compact(json::Json{{"jsonrpc", "2.0"}, {"id", 1},
                                                  {"error", {{"code", -32601}, {"message", "Method not found"},
                                                             {"data", json::Json::array({1})}}}})));
  put("node_reply", "status", reply(500, "Connection: close\r\n", "internal \xc3\xa9rror"));
  put("node_reply", "unauthorized", reply(401, "WWW-Authenticate: Basic realm=\"node\"\r\n", ""));
  const std::string body = json::dump_compact(json::Json{{"result", json::Json::array({1, 2.5, "\u00e9"})}});
  put("node_reply", "chunked",
      fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 5,
                  body.substr(0, 5), body.size() - 5, body.substr(5)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz-seeds OUT\n";
    return 2;
  }
  out_root = argv[1];
  vorn::fuzz::FixedNode node;
  const vorn::fuzz::Conversation conversation;
  json_seeds();
  codec_seeds();
  url_seeds();
  node_record_seeds();
  profile_seeds();
  armor_seeds(node);
  password_seeds(node);
  container_seeds(node);
  backup_seeds();
  vault_seeds();
  record_seeds(conversation);
  sealed_seeds(conversation);
  session_seeds(conversation);
  hub_rpc_seeds(conversation);
  relay_seeds();
  quic_seeds();
  checksum_seeds();
  relay_greeting_seeds();
  hub_http_seeds();
  node_reply_seeds();
  std::cout << "seeds written to " << out_root.string() << "\n";
  return 0;
}
