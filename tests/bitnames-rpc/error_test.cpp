/*
 * Builds bitnames::Error values by hand and checks them without a node or a socket. The first test
 * pins the exact text of display(); the other two pin is_missing_seed() and
 * is_unknown_wallet_key(), which look for a phrase in the message and answer true only for an Rpc
 * error.
 */
#include "bitnames-rpc/error.hpp"

#include <gtest/gtest.h>

namespace {

using bitnames::Error;
using namespace std::chrono_literals;

// Timeouts are shown in whole seconds, rounded down, so 2999ms reads as 2s. The extra data of an
// Rpc error, {"x": 1} here, does not appear in the text.
TEST(Error, DisplaysEachKindInItsFixedWording) {
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {Error::InvalidEndpoint{"x: missing host"}, "invalid node endpoint: x: missing host"},
      {Error::Unreachable{"http://127.0.0.1:8332/", "Connection refused"},
       "cannot reach the BitNames node at http://127.0.0.1:8332/ (Connection refused)"},
      {Error::Timeout{"http://127.0.0.1:8332/", 10s},
       "the BitNames node at http://127.0.0.1:8332/ did not answer within 10s"},
      {Error::Timeout{"http://h/", 2999ms}, "the BitNames node at http://h/ did not answer within 2s"},
      {Error::Unauthorized{401}, "the node (or its proxy) rejected the credentials (HTTP 401)"},
      {Error::Http{502, "Bad Gateway"}, "the node answered HTTP 502: Bad Gateway"},
      {Error::Rpc{"getblockcount", -32601, "Method not found", bitnames::Json{{"x", 1}}},
       "`getblockcount` failed: Method not found (code -32601)"},
      {Error::Rpc{"m", 7, "seven", std::nullopt}, "`m` failed: seven (code 7)"},
      {Error::Other{"that is not a BitNames address"}, "that is not a BitNames address"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Error, RecognisesAWalletWithoutSeedOnlyInErrorObjects) {
  EXPECT_TRUE(Error(Error::Rpc{"m", -1, "Wallet does not have a seed", {}}).is_missing_seed());
  // The match is case-sensitive: "Seed" with a capital is not recognised.
  EXPECT_FALSE(Error(Error::Rpc{"m", -1, "Wallet does not have a Seed", {}}).is_missing_seed());
  EXPECT_FALSE(Error(Error::Http{500, "does not have a seed"}).is_missing_seed());
  EXPECT_FALSE(Error(Error::Other{"does not have a seed"}).is_missing_seed());
}

TEST(Error, RecognisesAnUnknownWalletKeyOnlyInErrorObjects) {
  // The key stands inside the sentence, so only a part of the message can be matched.
  EXPECT_TRUE(Error(Error::Rpc{"m", -1, "key bn-svk1x does not exist in wallet", {}}).is_unknown_wallet_key());
  EXPECT_FALSE(Error(Error::Rpc{"m", -1, "key Does Not Exist", {}}).is_unknown_wallet_key());
  EXPECT_FALSE(Error(Error::Unauthorized{403}).is_unknown_wallet_key());
  EXPECT_FALSE(Error(Error::Other{"does not exist"}).is_unknown_wallet_key());
}

}  // namespace
