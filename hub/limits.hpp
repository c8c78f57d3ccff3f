#pragma once

// Every bound a client of the hub can reach, in one place. Each says what it
// bounds; a source is an IPv4 address, or an IPv6 client's /64.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::hub {

// How far a signed request's or a published record's time may lie from the
// hub's clock, either way.
inline constexpr std::uint64_t CLOCK_WINDOW_MS = 600000;

// ---- Outbound places: checks that contact other servers ----------------------

// Name lookups for clients (GET /v1/names/...) that fetch from other servers
// at once, each only for its fetch: a lookup whose document is held here, or
// whose name commits to none, takes no place. Past that a lookup that must
// fetch is answered 503.
inline constexpr std::size_t MAX_OUTBOUND_LOOKUPS = 16;
// Channel declarations fetched at once for posts (vorn_channel_post), apart
// from the lookups' places, so that posters never hold those; past that a
// post is refused as busy. A post takes its place only once everything that
// needs no other server has passed.
inline constexpr std::size_t MAX_CHANNEL_CHECKS = 16;
// Of either kind's places, fetches from one host (a profile's socket
// address without its port) hold at most this many at once, so that one
// slow host leaves the rest to everyone else.
inline constexpr std::size_t MAX_OUTBOUND_PER_HOST = 4;
// How long one fetch of a document on another's behalf may take in all,
// every request of it (links and a request sent again included) together.
inline constexpr std::chrono::milliseconds OUTBOUND_FETCH_TOTAL{6000};

// ---- Shares of the outbound places --------------------------------------------

// Of either kind's places, the checks of one source hold at most this many
// at once, and those of one network (an IPv4 /24, an IPv6 /48: what one
// client with many addresses holds) at most MAX_OUTBOUND_PER_NETWORK, so
// that clients asking for names behind silent hosts leave the rest of the
// places to everyone else.
inline constexpr std::size_t MAX_OUTBOUND_PER_SOURCE = 2;
inline constexpr std::size_t MAX_OUTBOUND_PER_NETWORK = 4;

// ---- The endpoint directory ---------------------------------------------------------

// How long a record is served after its at_ms.
inline constexpr std::uint64_t MAX_RECORD_AGE_MS = 86400000;
// The most addresses one record lists.
inline constexpr std::size_t MAX_RECORD_ADDRESSES = 16;
// The largest record, in bytes of its compact JSON, and of its texts.
inline constexpr std::size_t MAX_RECORD_BYTES = 4096;
inline constexpr std::size_t MAX_ADDRESS_BYTES = 128;
inline constexpr std::size_t MAX_RELAY_URL_BYTES = 512;
// The most records the directory holds: once it holds this many, a record of
// a new endpoint takes the place of an expired one, or else of the least
// recently renewed record of the most crowded source network (crowd_key).
inline constexpr std::size_t MAX_DIRECTORY_RECORDS = 100000;
// Expired records are swept from the folder this often, off the request path.
inline constexpr std::uint64_t DIRECTORY_SWEEP_INTERVAL_MS = 60000;
// Records of new endpoints one source address may bring: this many at once,
// then one more every NEW_ENDPOINT_REFILL_MS (about 120 an hour, some
// thousands a day: a household's devices, never the directory's room).
inline constexpr std::uint64_t NEW_ENDPOINT_BURST = 32;
inline constexpr std::uint64_t NEW_ENDPOINT_REFILL_MS = 30000;

// ---- Connections and workers ------------------------------------------------

// Open connections at most, further bounded by the file descriptors the
// process may open (the program raises its soft limit to the hard one).
// When full, a newcomer takes the place of the longest idle connection (no
// request under way, none answered within KEPT_AFTER_ANSWER) of the network
// (IPv4 /24, IPv6 /48) that holds the most connections.
inline constexpr std::size_t MAX_CONNECTIONS = 16384;
// Open connections from one source; past it, a newcomer from that source
// takes the place of the source's own longest idle connection.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 256;
// Requests are served by this many threads.
inline constexpr std::size_t SERVER_THREADS = 64;
// Workers one source keeps busy while others may need them.
inline constexpr std::size_t WORKER_SHARE = 16;
// Workers only a source that holds none may take: two greedy sources
// sending many whole requests never take the last of them.
inline constexpr std::size_t WORKERS_KEPT_FOR_NEWCOMERS = 8;
// A request head must be in within this time of the connection's start or of
// the previous answer (which also ends idle keep-alive connections).
inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
// The largest request head.
inline constexpr std::size_t MAX_HEAD_BYTES = 32 * 1024;
// A worker waits this long for the client to take each piece of an answer.
inline constexpr std::chrono::seconds IO_TIMEOUT{10};
// A request's whole body must be in within this time of its head, or it is
// answered 408. The gate gathers it, so a body sent in slow pieces holds its
// connection and the bytes that came (among BYTES_IN_FLIGHT), never a
// worker.
inline constexpr std::chrono::seconds BODY_DEADLINE{30};

// A connection answered within this time is never closed to make room for
// a newcomer: its client may be sending its next request on it (a JSON-RPC
// POST is not sent again). For as long, the worker that answered waits with
// it for that request while no other request needs a worker.
inline constexpr std::chrono::milliseconds KEPT_AFTER_ANSWER{2000};

// ---- Requests and answers in memory ------------------------------------------

// The largest JSON-RPC body.
inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;
// The longest JSON-RPC id, in bytes of its compact JSON: a longer one is no
// request (the id is echoed in the answer).
inline constexpr std::size_t MAX_ID_BYTES = 256;
// The most values (scalars, objects and arrays) a JSON-RPC body parses
// into: more than any profile document of MAX_DOCUMENT_BYTES holds.
inline constexpr std::size_t MAX_REQUEST_VALUES = 65536;
// Bytes of requests and answers in flight, all together. A request's body
// counts its bytes as they arrive (a body with no room for them is answered
// busy at once), and from before the hub takes it: twice its length (the
// body and the texts parsed from it) and BYTES_PER_VALUE for each value it
// may parse into (one for every two bytes, at most MAX_REQUEST_VALUES),
// answered busy when that finds no room within BUDGET_WAIT; an answer
// counts its own size until it has been written.
inline constexpr std::size_t BYTES_IN_FLIGHT = 256 * 1024 * 1024;
inline constexpr std::size_t BYTES_PER_VALUE = 64;
// Of BYTES_IN_FLIGHT, one source holds at most this part (a quarter).
inline constexpr std::size_t BYTES_IN_FLIGHT_SHARE_DIVISOR = 4;
inline constexpr std::chrono::milliseconds BUDGET_WAIT{2000};

// ---- Mailboxes ---------------------------------------------------------------

// The largest envelope a mailbox takes: its armored text and attachment
// together, in bytes.
inline constexpr std::uint64_t MAX_ENVELOPE_BYTES = 262144;
// The most live envelopes one mailbox holds.
inline constexpr std::uint64_t MAX_ENVELOPES_PER_NAME = 256;
// The most live envelopes one sender holds in one mailbox, so that one
// sender never fills a mailbox for everyone.
inline constexpr std::uint64_t MAX_ENVELOPES_PER_SENDER = MAX_ENVELOPES_PER_NAME / 2;
// One fetch hands out envelopes up to this many bytes of their JSON (always
// at least one, and never more than a source's share of BYTES_IN_FLIGHT);
// the rest wait for the next fetch, which follows the acknowledgement of
// these.
inline constexpr std::size_t MAX_FETCH_BYTES = 16 * 1024 * 1024;
// Acknowledged envelopes are remembered this long, so that a deposit
// replayed within its signature's window is not stored again; at most
// MAX_REMEMBERED_ACKS of them (the oldest are forgotten first).
inline constexpr std::uint64_t ACK_MEMORY_MS = 2 * CLOCK_WINDOW_MS;
inline constexpr std::size_t MAX_REMEMBERED_ACKS = 65536;

// ---- Channels ----------------------------------------------------------------

// The most posts a channel keeps, and a listing gives.
inline constexpr std::size_t MAX_POSTS_PER_CHANNEL = 500;
// Channels whose parsed posts are kept for listings, in bytes of their
// texts; the least recently listed are dropped first.
inline constexpr std::size_t CHANNEL_CACHE_BYTES = 32 * 1024 * 1024;

}  // namespace vorn::hub
