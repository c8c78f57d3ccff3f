/*
 * Pins the JSON form of the stored registration, key rotation and profile publication records, and
 * of the hosting and resolver records, from both sides. Text goes through parse_strict and then
 * the type's from_json; records go through to_json and dump_compact. The helper templates carry
 * these two paths, one yielding the record and another the refusal message, so the tests
 * themselves are mostly tables of texts and results. The tests share nothing but constants and can
 * run in any order.
 */
#include "core/identity/name_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/profile/publication.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core;
using identity::KeyRotation;
using identity::Publish;
using identity::Registration;
using identity::Stage;
using identity::UpdateStage;
using profile::ProfilePublish;
using vorn::util::json::dump_compact;
using vorn::util::json::parse_strict;

// Stored key texts are taken as they stand, so any text serves here.
const std::string ENC = "bn-enc1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqhxhp3n";
const auto SIGNING_KEY = bitnames::VerifyingKey::from_text("bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8q");
// Built from ENC, which must stay defined above it, because objects at namespace scope in one file
// are initialized in order of definition. The writer test splices ENC into its expected text, so
// key and text must remain the same string.
const auto ENCRYPTION_KEY = bitnames::EncryptionPubKey::from_text(ENC);

// The parse result is dereferenced without a check, so pass only literals that are an IPv4 address
// with a port.
bitnames::SocketAddrV4 addr(std::string_view text) { return *bitnames::SocketAddrV4::parse(text); }

// The checks are EXPECT because ASSERT returns void and cannot stand in a function that returns a
// value. Since the record is dereferenced at the end, callers must pass text that is meant to
// read.
template <class T>
T read(std::string_view text) {
  auto value = parse_strict(text);
  EXPECT_TRUE(value) << text;
  auto record = T::from_json(*value);
  EXPECT_TRUE(record) << text << ": " << (record ? "" : record.error().message);
  return *record;
}

// The text must still be well-formed JSON, as the refusal under test is that of from_json and not
// of the parser. If the record reads after all, an empty string comes back, so error() is not
// called on a result that holds a value.
template <class T>
std::string read_error(std::string_view text) {
  auto value = parse_strict(text);
  EXPECT_TRUE(value) << text;
  auto record = T::from_json(*value);
  EXPECT_FALSE(record) << text;
  return record ? std::string() : record.error().message;
}

// Shows that writer and reader agree, not what the text looks like: a member renamed on both sides
// would still pass here and be caught by the literal texts further down.
template <class T>
void expect_round_trip(const T& record) {
  const std::string text = dump_compact(record.to_json());
  EXPECT_EQ(read<T>(text), record) << text;
}

TEST(NameJobs, RegistrationsRoundTripInEveryStage) {
  const std::vector<Stage> stages = {
      Stage{Stage::Reserving{"aa11"}},
      Stage{Stage::Registering{"bb22", std::nullopt, std::nullopt}},
      Stage{Stage::Registering{"bb22", SIGNING_KEY, ENCRYPTION_KEY}},
      Stage{Stage::Done{"17"}},
      Stage{Stage::Failed{"The node dropped the reservation. Try again."}},
  };
  for (const auto& stage : stages) {
    expect_round_trip(Registration{"alice", Publish{true, false, addr("10.0.0.1:4000")}, stage, 1700000000000});
    // Quotes and a non-ASCII letter make the trip depend on escaping. The default Publish has no
    // address and the start time is 0, so an empty option and a zero must come back as themselves.
    expect_round_trip(Registration{"bob \"b\" ü", Publish{}, stage, 0});
  }
}

TEST(NameJobs, RotationsAndPublicationsRoundTripInEveryStage) {
  const std::vector<UpdateStage> stages = {UpdateStage{UpdateStage::Pending{}}, UpdateStage{UpdateStage::Done{}},
                                           UpdateStage{UpdateStage::Failed{"The node dropped the update. Try again."}}};
  for (const auto& stage : stages) {
    // This rotation and the next each hold one key and leave the other empty, so exchanging the
    // two members in just one of to_json and from_json would show.
    expect_round_trip(KeyRotation{"alice", "cc33", SIGNING_KEY, std::nullopt, stage, 5});
    expect_round_trip(KeyRotation{"alice", "cc33", std::nullopt, ENCRYPTION_KEY, stage, 5});
    expect_round_trip(ProfilePublish{"alice", "dd44", std::string(64, 'a'), addr("1.2.3.4:80"), stage, 6});
  }
}

// Whole strings are compared, which fixes order, spelling and spacing. The stage is not nested:
// its tag and own members stand in the record just before started_at_ms, so Done{"3"} becomes
// "stage":"done","seq_id":"3".
TEST(NameJobs, WritersKeepTheirMemberOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // An absent key or address is written as null, while a member that belongs to another stage is
  // left out: a failed publication has a reason, a done one has none.
  const std::vector<Case> cases = {
      {dump_compact(Registration{"a", Publish{}, Stage{Stage::Registering{"t", std::nullopt, std::nullopt}}, 1}
                        .to_json()),
       R"({"name":"a","publish":{"signing_key":false,"encryption_key":false,"socket_addr_v4":null},)"
       R"("stage":"registering","txid":"t","signing_key":null,"encryption_key":null,"started_at_ms":1})"},
      {dump_compact(Registration{"a", Publish{true, true, std::nullopt}, Stage{Stage::Done{"3"}}, 2}.to_json()),
       R"({"name":"a","publish":{"signing_key":true,"encryption_key":true,"socket_addr_v4":null},)"
       R"("stage":"done","seq_id":"3","started_at_ms":2})"},
      {dump_compact(KeyRotation{"a", "t", std::nullopt, ENCRYPTION_KEY,
                                UpdateStage{UpdateStage::Failed{"no"}}, 3}
                        .to_json()),
       R"({"name":"a","txid":"t","signing_key":null,"encryption_key":")" + ENC +
           R"(","stage":"failed","reason":"no","started_at_ms":3})"},
      {dump_compact(ProfilePublish{"a", "t", "c", addr("1.2.3.4:5"), UpdateStage{UpdateStage::Failed{"no"}}, 4}
                        .to_json()),
       R"({"name":"a","txid":"t","commitment":"c","socket_addr":"1.2.3.4:5","stage":"failed","reason":"no",)"
       R"("started_at_ms":4})"},
      {dump_compact(ProfilePublish{"a", "t", "c", addr("1.2.3.4:5"), UpdateStage{UpdateStage::Done{}}, 4}.to_json()),
       R"({"name":"a","txid":"t","commitment":"c","socket_addr":"1.2.3.4:5","stage":"done","started_at_ms":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// The reader is looser than the writer: order is free, unknown members are skipped, optional ones
// may be absent, and some values may be given by position.
TEST(NameJobs, ReaderTakesWhatTheFileMayHold) {
  const std::string publish = R"("publish":{"signing_key":true,"encryption_key":false})";
  // A stage may be its index, counted from 0 in the order reserving, registering, done, failed. So
  // 1 reads as Registering, and its two absent keys read as empty.
  EXPECT_EQ(read<Registration>(R"({"name":"a",)" + publish + R"(,"stage":1,"txid":"t","started_at_ms":1})").stage,
            (Stage{Stage::Registering{"t", std::nullopt, std::nullopt}}));
  EXPECT_EQ(read<Registration>(R"({"note":[1],"name":"a",)" + publish +
                               R"(,"stage":"done","seq_id":"9","started_at_ms":1})"),
            (Registration{"a", Publish{true, false, std::nullopt}, Stage{Stage::Done{"9"}}, 1}));
  // An array is read by position: signing_key, encryption_key, then the address.
  EXPECT_EQ(read<Registration>(R"({"name":"a","publish":[false,true,"9.8.7.6:5"],"stage":"reserving",)"
                               R"("txid":"t","started_at_ms":1})")
                .publish,
            (Publish{false, true, addr("9.8.7.6:5")}));
  // A reason beside a stage that has none is ignored, so a stray member cannot turn a pending job
  // into a failed one.
  EXPECT_EQ(read<KeyRotation>(R"({"name":"a","txid":"t","stage":"pending","reason":"stray","started_at_ms":1})")
                .stage,
            UpdateStage{UpdateStage::Pending{}});
  // Key texts are taken as they stand.
  EXPECT_EQ(read<KeyRotation>(R"({"name":"a","txid":"t","signing_key":"not a key","stage":2,"reason":"r",)"
                              R"("started_at_ms":1})")
                .signing_key,
            bitnames::VerifyingKey::from_text("not a key"));
  EXPECT_EQ(read<ProfilePublish>(R"({"extra":null,"name":"a","txid":"t","commitment":"c","socket_addr":"1.2.3.4:5",)"
                                 R"("stage":"pending","started_at_ms":1})")
                .socket_addr,
            addr("1.2.3.4:5"));
}

TEST(NameJobs, ReaderRefusesWhatItCannotTake) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Carries no braces, so each text adds its own. Leaving out socket_addr_v4 is allowed and causes
  // no refusal, whereas both flags are required.
  const std::string head = R"("name":"a","publish":{"signing_key":true,"encryption_key":false})";
  // The record itself must be an object, although publish inside it may be an array. Stage names
  // match case exactly, and each stage asks for its own member: txid for reserving, seq_id for
  // done.
  const std::vector<Case> registrations = {
      {R"(["a"])", "invalid type: sequence, expected struct Registration"},
      {"{" + head + R"(,"stage":"Reserving","txid":"t","started_at_ms":1})",
       "unknown variant `Reserving`, expected one of `reserving`, `registering`, `done`, `failed`"},
      {"{" + head + R"(,"stage":4,"txid":"t","started_at_ms":1})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"{" + head + R"(,"stage":true,"started_at_ms":1})", "invalid type: boolean `true`, expected variant identifier"},
      {"{" + head + R"(,"txid":"t","started_at_ms":1})", "missing field `stage`"},
      {"{" + head + R"(,"stage":"reserving","started_at_ms":1})", "missing field `txid`"},
      {"{" + head + R"(,"stage":"done","started_at_ms":1})", "missing field `seq_id`"},
      {"{" + head + R"(,"stage":"done","seq_id":"1"})", "missing field `started_at_ms`"},
      {R"({"name":"a","stage":"done","seq_id":"1","started_at_ms":1})", "missing field `publish`"},
      {R"({"name":"a","publish":{"signing_key":true},"stage":"done","seq_id":"1","started_at_ms":1})",
       "missing field `encryption_key`"},
      {R"({"name":"a","publish":{"signing_key":true,"encryption_key":false,"socket_addr_v4":"1.2.3.4"},)"
       R"("stage":"done","seq_id":"1","started_at_ms":1})",
       "invalid IPv4 socket address syntax"},
      {"{" + head + R"(,"stage":"done","seq_id":"1","started_at_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : registrations) EXPECT_EQ(read_error<Registration>(c.text), c.error) << c.text;

  // These records have three stages, so 3 is the first index refused, where a registration still
  // takes it. A key may be absent or arbitrary text, but not a number.
  const std::vector<Case> rotations = {
      {R"({"name":"a","txid":"t","stage":"failed","started_at_ms":1})", "missing field `reason`"},
      {R"({"name":"a","txid":"t","stage":3,"started_at_ms":1})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"name":"a","txid":"t","signing_key":7,"stage":"done","started_at_ms":1})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : rotations) EXPECT_EQ(read_error<KeyRotation>(c.text), c.error) << c.text;

  EXPECT_EQ(read_error<ProfilePublish>(R"({"name":"a","txid":"t","commitment":"c","socket_addr":"1.2.3.4:5",)"
                                       R"("stage":"pending"})"),
            "missing field `started_at_ms`");
}

TEST(ProfileRecords, HostingAndResolverInfo) {
  using profile::Hosting;
  using profile::ResolverInfo;
  // The tag may follow the member it governs, so the reader cannot rely on seeing kind first.
  EXPECT_EQ(read<Hosting>(R"({"url":"http://hub.example","kind":"resolver","other":1})"),
            Hosting{Hosting::Resolver{"http://hub.example"}});
  EXPECT_EQ(read<Hosting>(R"({"kind":"self_hosted","addr":"8.8.4.4:443"})"),
            Hosting{Hosting::SelfHosted{addr("8.8.4.4:443")}});
  // Unlike a stage, kind cannot be given as an index. The last three texts show that addr must be
  // a literal IPv4 address with a port: IPv6, a host name and a bare address are refused.
  for (const char* bad : {R"({"kind":"Resolver","url":"x"})", R"({"kind":0,"url":"x"})", R"({"kind":null})",
                          R"({"url":"x"})", R"({"kind":"resolver"})", R"({"kind":"self_hosted","addr":"[::1]:80"})",
                          R"({"kind":"self_hosted","addr":"example.com:80"})",
                          R"({"kind":"self_hosted","addr":"1.2.3.4"})"}) {
    EXPECT_FALSE(read_error<Hosting>(bad).empty()) << bad;
  }
  EXPECT_EQ(read_error<Hosting>(R"({"kind":"Resolver","url":"x"})"),
            "unknown variant `Resolver`, expected `resolver` or `self_hosted`");

  // The record equals one built from the address alone, so the size and version beside it leave no
  // trace.
  EXPECT_EQ(read<ResolverInfo>(R"({"max_document_bytes":65536,"version":"1","bitname_commit_addr_v4":"5.6.7.8:9"})"),
            ResolverInfo{addr("5.6.7.8:9")});
  EXPECT_EQ(read<ResolverInfo>(R"(["5.6.7.8:9"])"), ResolverInfo{addr("5.6.7.8:9")});
  EXPECT_EQ(read_error<ResolverInfo>("{}"), "missing field `bitname_commit_addr_v4`");
  EXPECT_EQ(read_error<ResolverInfo>("null"), "invalid type: null, expected struct ResolverInfo");
}

// Of A done, B pending, C failed and D pending, just B and D remain, in the order of the list.
TEST(ProfileRecords, PendingJobsKeepListOrder) {
  const auto job = [](std::string name, UpdateStage stage) {
    return ProfilePublish{std::move(name), "t", "c", addr("1.2.3.4:5"), std::move(stage), 1};
  };
  const std::vector<ProfilePublish> jobs = {job("A", UpdateStage{UpdateStage::Done{}}),
                                            job("B", UpdateStage{UpdateStage::Pending{}}),
                                            job("C", UpdateStage{UpdateStage::Failed{"x"}}),
                                            job("D", UpdateStage{UpdateStage::Pending{}})};
  std::vector<std::string> names;
  for (const auto& pending : profile::pending_jobs(jobs)) names.push_back(pending.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "D"}));
}

}  // namespace
