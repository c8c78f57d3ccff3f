/*
 * Checks which command error kind a channel error turns into, both for failures of the channel
 * itself and for failures wrapped from the profile, hub and node layers. The table of pairs goes
 * to a shared helper that is also used for other error types' conversions.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/channel/error.hpp"
#include "tests/support/error_conversion.hpp"

namespace vorn::app {
namespace {

using core::channel::ChannelError;

TEST(ChannelErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    ChannelError error;
    ErrorKind kind;
  };
  // For a wrapped error the inner error decides the kind: a Profile holding an unknown name gives
  // not_found, while one holding a 401 gives unauthorized. Both hub failures map to unreachable,
  // but a node's HTTP 502 is protocol.
  const std::vector<Case> cases = {
      {{ChannelError::Message{"Say something first."}}, ErrorKind::invalid_input},
      {{ChannelError::NotAChannel{"alice"}}, ErrorKind::not_found},
      {{ChannelError::MayNotPost{"alice", "bob"}}, ErrorKind::not_your_key},
      {{ChannelError::NotAMember{"alice", "carol"}}, ErrorKind::not_your_key},
      {{ChannelError::TooLong{5000}}, ErrorKind::invalid_input},
      {{ChannelError::Profile{core::profile::ProfileError::unknown_name("zed")}}, ErrorKind::not_found},
      {{ChannelError::Profile{core::profile::ProfileError::from_rpc(bitnames::Error::Unauthorized{401})}},
       ErrorKind::unauthorized},
      {{ChannelError::Hub{core::hub::HubError{core::hub::HubError::Unreachable{"http://127.0.0.1:1/", "refused"}}}},
       ErrorKind::unreachable},
      {{ChannelError::Hub{core::hub::HubError{core::hub::HubError::Remote{"http://127.0.0.1:1/", "no"}}}},
       ErrorKind::unreachable},
      {{ChannelError::Node{bitnames::Error::Http{502, "bad gateway"}}}, ErrorKind::protocol},
      {{ChannelError::Node{bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}}},
       ErrorKind::unreachable},
  };
  vorn::testing::expect_kinds_with_own_texts(cases);
}

}  // namespace
}  // namespace vorn::app
