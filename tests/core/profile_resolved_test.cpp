/*
 * Pins the exact JSON text that Profile::to_json() gives for the none, verified and unverified
 * statuses. The first three tests compare the whole string, so a change in member order, spacing,
 * escaping or the writing of absent values as null fails them. Each test starts from bare(), fills
 * in the fields its case needs and serialises once. The last test builds a very deep document and
 * checks only parts of the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/profile/document.hpp"
#include "core/profile/resolved.hpp"

namespace {

using namespace vorn::core::profile;
using vorn::util::json::Json;

// Leaves the commitment, address, keys and document unset, which is why they print as null unless
// a test fills them. The hash is computed from the name, so the expected strings read it back from
// the profile.
Profile bare(ProfileStatus status) {
  Profile profile;
  profile.name = "alice";
  profile.hash = bitnames::BitNameHash::of("alice");
  profile.seq_id = "7";
  profile.status = std::move(status);
  return profile;
}

TEST(ProfileJson, StatusNoneWithNothingPublished) {
  const Profile profile = bare(ProfileStatus::none());
  EXPECT_EQ(profile.to_json(), "{\"name\":\"alice\",\"hash\":\"" + profile.hash.to_hex() +
                                   "\",\"seq_id\":\"7\",\"commitment\":null,\"socket_addr\":null,"
                                   "\"signing_key\":null,\"encryption_key\":null,\"status\":{\"status\":\"none\"},"
                                   "\"document\":null}");
}

TEST(ProfileJson, VerifiedByAResolver) {
  Profile profile = bare(ProfileStatus::verified(Source::resolver("http://127.0.0.1:8900/")));
  profile.commitment = std::string(64, 'a');
  profile.socket_addr = "127.0.0.1:8901";
  profile.signing_key = bitnames::VerifyingKey::from_text("bn-svk1signing");
  profile.encryption_key = bitnames::EncryptionPubKey::from_text("bn-enc1encryption");
  // Keys are out of order at both levels to show the sorting: B (0x42), pay (0x70), z (0x7a), then
  // the euro sign, whose UTF-8 form starts with 0xe2. In the raw string the escapes reach the
  // parser undecoded; on output the euro sign is plain UTF-8 while the newline is escaped again.
  auto document = vorn::util::json::parse_strict(
      R"({"z": 1.5, "pay": {"bitnames": "addr"}, "\u20ac": [1, {"b": null, "a": true}], "B": "\n"})",
      DOCUMENT_PARSE_OPTIONS);
  ASSERT_TRUE(document);
  profile.document = std::move(*document);
  // The document's members in byte order of their keys.
  EXPECT_EQ(profile.to_json(),
            "{\"name\":\"alice\",\"hash\":\"" + profile.hash.to_hex() + "\",\"seq_id\":\"7\",\"commitment\":\"" +
                std::string(64, 'a') +
                "\",\"socket_addr\":\"127.0.0.1:8901\",\"signing_key\":\"bn-svk1signing\","
                "\"encryption_key\":\"bn-enc1encryption\","
                "\"status\":{\"status\":\"verified\",\"source\":{\"kind\":\"resolver\",\"url\":\"http://127.0.0.1:8900/\"}},"
                "\"document\":{\"B\":\"\\n\",\"pay\":{\"bitnames\":\"addr\"},\"z\":1.5,"
                "\"\u20ac\":[1,{\"a\":true,\"b\":null}]}}");
}

TEST(ProfileJson, UnverifiedWithTwoAttempts) {
  // The attempts must print in the order given here, and the source kind decides whether its
  // address appears as url or addr.
  Profile profile = bare(ProfileStatus::unverified({
      Attempt{Source::resolver("http://127.0.0.1:8900/"), "not found"},
      Attempt{Source::name_server("[::1]:8901"), "commitment mismatch"},
  }));
  profile.commitment = std::string(64, '0');
  profile.socket_addr = "[::1]:8901";
  EXPECT_EQ(profile.to_json(),
            "{\"name\":\"alice\",\"hash\":\"" + profile.hash.to_hex() + "\",\"seq_id\":\"7\",\"commitment\":\"" +
                std::string(64, '0') +
                "\",\"socket_addr\":\"[::1]:8901\",\"signing_key\":null,\"encryption_key\":null,"
                "\"status\":{\"status\":\"unverified\",\"attempts\":["
                "{\"source\":{\"kind\":\"resolver\",\"url\":\"http://127.0.0.1:8900/\"},\"outcome\":\"not found\"},"
                "{\"source\":{\"kind\":\"name_server\",\"addr\":\"[::1]:8901\"},\"outcome\":\"commitment mismatch\"}]},"
                "\"document\":null}");
}

TEST(ProfileJson, ADocumentOfAnyDepth) {
  // Expanded links may nest a document deeper than any reader allows.
  Profile profile = bare(ProfileStatus::verified(Source::name_server("127.0.0.1:8901")));
  profile.document = Json::object();
  Json* inner = &*profile.document;
  // Starting at 1 counts the outermost object, so 100000 objects are nested. The assignment yields
  // the stored child, which inner then points to.
  for (int k = 1; k < 100000; ++k) inner = &((*inner)["a"] = Json::object());
  const std::string json = profile.to_json();
  EXPECT_EQ(json.substr(json.size() - 4), "}}}}");
  EXPECT_NE(json.find(",\"document\":{\"a\":{\"a\":"), std::string::npos);
}

}  // namespace
