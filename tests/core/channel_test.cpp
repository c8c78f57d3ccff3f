/*
 * Checks the channel library's text forms and rules by running tables of inputs against exact
 * expected results. Two helpers send an input through a reader and, when it is accepted, straight
 * back through the writer, so one string comparison covers both directions as well as the error
 * text. The later tests call the signing text, the posting rule, the profile-document functions
 * and the error texts directly. Each test builds its own values and shares no state with the
 * others.
 */
#include "core/channel/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel/error.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using vorn::core::channel::Channel;
using vorn::core::channel::ChannelError;
using vorn::core::channel::Kind;
using vorn::core::channel::Post;
using vorn::core::channel::Read;
using vorn::util::json::Json;

Json parse(std::string_view text) { return vorn::util::json::parse_strict(text).value(); }

// Folds both outcomes into one string. The text is parsed as JSON first, so the errors seen here
// come from the shape of a well-formed value, not from its syntax.
std::string read_channel(std::string_view text) {
  const auto channel = Channel::from_json(parse(text));
  return channel ? vorn::util::json::dump_compact(channel->to_json()) : "error: " + channel.error().display();
}

// Hands over raw bytes rather than a parsed value, because the rules about bytes before and after
// the object are part of what is checked.
std::string read_post(std::string_view bytes) {
  const auto post = Post::from_json_text(bytes);
  return post ? post->to_json_text() : "error: " + post.error().display();
}

TEST(ChannelRecords, ReaderAndWriterRules) {
  // What the writer gives for a channel that has only a kind: lists and the epoch are written even
  // when empty or zero, while title, description, keys and earlier_keys are left out.
  const std::string defaults =
      R"({"name":"","kind":"community","authors":[],"hubs":[],"members":[],"epoch":0,"moderators":[],"banned":[]})";
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only kind is required. A null title counts as absent and unknown keys are dropped. Names in
  // keys come out sorted, "al" before "bob", but earlier_keys sort as numbers: text order would
  // put "10" ahead of "9". An epoch key must be plain decimal, so "01" is refused rather than read
  // as 1.
  const std::vector<Case> channels = {
      {R"({"kind": "community"})", defaults},
      {R"({"kind": "community", "title": null, "description": null, "extra": [1]})", defaults},
      {R"({"kind": "group", "name": "alice", "title": "T", "keys": {"bob": "k2", "al": "k1"}, "epoch": 3,
           "members": ["bob"], "moderators": ["m"], "banned": ["x"], "description": "D", "hubs": ["h"]})",
       R"({"name":"alice","kind":"group","authors":[],"hubs":["h"],"members":["bob"],"keys":{"al":"k1","bob":"k2"},)"
       R"("epoch":3,"moderators":["m"],"banned":["x"],"title":"T","description":"D"})"},
      // Keys of earlier epochs follow the epoch, by epoch in number order.
      {R"({"kind": "group", "epoch": 12, "earlier_keys": {"10": "k10", "9": "k9", "0": "k0"}})",
       R"({"name":"","kind":"group","authors":[],"hubs":[],"members":[],"epoch":12,)"
       R"("earlier_keys":{"0":"k0","9":"k9","10":"k10"},"moderators":[],"banned":[]})"},
      {R"({"kind": "group", "earlier_keys": {"01": "k"}})",
       "error: invalid type: string \"01\", expected an epoch in decimal"},
      {R"({"kind": "group", "earlier_keys": {"1": 5}})", "error: invalid type: integer `5`, expected a string"},
      {R"({"name": "alice"})", "error: missing field `kind`"},
      {R"({"kind": "Broadcast"})", "error: unknown variant `Broadcast`, expected one of `broadcast`, `group`, `community`"},
      {R"({"kind": 1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": "broadcast", "authors": ["a", 5]})", "error: invalid type: integer `5`, expected a string"},
      {R"({"kind": "broadcast", "keys": {"a": 5}})", "error: invalid type: integer `5`, expected a string"},
      {R"({"kind": "broadcast", "epoch": -1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind": "broadcast", "title": 5})", "error: invalid type: integer `5`, expected a string"},
      {R"("community")", "error: invalid type: string \"community\", expected struct Channel"},
  };
  for (const auto& c : channels) EXPECT_EQ(read_channel(c.input), c.expected) << c.input;

  // This text is 74 characters long, which fixes the columns in the error rows below: in post + "
  // x" the x is column 76, while a form feed is refused at column 75 because JSON does not count
  // it as white space.
  const std::string post = R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s"})";
  // Key order is free on input but fixed on output. When several fields are missing, the first in
  // written order is named: the row with just signature and text lacks four, and id is reported.
  const std::vector<Case> posts = {
      {post, post},
      {R"({"signature":"s","at_ms":5,"text":"t","author":"a","channel":"c","id":"i","extra":1})", post},
      {post + " \t\r\n\n", post},
      {"\n" + post, post},
      {post + " x", "error: trailing characters at line 1 column 76"},
      {post + "\f", "error: trailing characters at line 1 column 75"},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5})", "error: missing field `signature`"},
      {R"({"signature":"s","text":"t"})", "error: missing field `id`"},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":-5,"signature":"s"})",
       "error: invalid value: integer `-5`, expected u64"},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":1.5,"signature":"s"})",
       "error: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : posts) EXPECT_EQ(read_post(c.input), c.expected) << c.input;
}

TEST(ChannelRecords, ReadsCarryTheVerdictAfterThePost) {
  const Post post{.id = "i", .channel = "c", .author = "a", .text = "t", .at_ms = 5, .signature = "s"};
  const std::vector<Read> reads = {{post, vorn::core::chat::Trust::verified()},
                                   {post, vorn::core::chat::Trust::unverified("no key")}};
  // The verdict keys are appended to the post's own object, and reason appears only for the
  // unverified post.
  EXPECT_EQ(vorn::util::json::dump_compact(Read::list_to_json(reads)),
            R"([{"id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s","trust":"verified"},)"
            R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s","trust":"unverified",)"
            R"("reason":"no key"}])");
}

TEST(ChannelPosts, SignedTextAndId) {
  const std::string head = "vorn channel post v1\nchannel: chan\nauthor: bob\nat: ";
  struct Case {
    std::string text;
    std::uint64_t at_ms;
    std::string signed_text;
  };
  // A \r\n becomes \n in a single pass, so "a\r\r\nb" gives "a\r\nb" and the new pair is not
  // shortened again; a lone \r inside the text stays. White space at the end is cut, including
  // U+3000 and U+00A0, but leading spaces are kept. An empty text still leaves the blank line
  // after the header.
  const std::vector<Case> cases = {
      {"hello", 1700000000000, head + "1700000000000\n\nhello"},
      {"hello\r\n\r\n  \t", 1, head + "1\n\nhello"},
      {"a\r\nb", 1, head + "1\n\na\nb"},
      {"a\rb\r", 1, head + "1\n\na\rb"},
      {"a\r\r\nb", 1, head + "1\n\na\r\nb"},
      {"  leading", 1, head + "1\n\n  leading"},
      {"wide\u3000", 1, head + "1\n\nwide"},
      {"nbsp\u00a0\u00a0", 1, head + "1\n\nnbsp"},
      {"", 0, head + "0\n\n"},
      {"\r\n \n", 0, head + "0\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::core::channel::post_message("chan", "bob", c.at_ms, c.text), c.signed_text) << c.text;
    const std::string id = vorn::core::channel::post_id("chan", "bob", c.at_ms, c.text);
    // The id is the first 32 hex digits of the hash of the signed text, so whatever normalising
    // leaves out of that text cannot change the id.
    EXPECT_EQ(id, vorn::util::blake3_hex(c.signed_text).substr(0, 32));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Texts differing only in trailing white space share their signed text and id.
  EXPECT_EQ(vorn::core::channel::post_id("chan", "bob", 7, "same"),
            vorn::core::channel::post_id("chan", "bob", 7, "same \r\n\u3000"));
  const Post post{.channel = "chan", .author = "bob", .text = "hi\r\n", .at_ms = 9};
  EXPECT_EQ(post.message(), head + "9\n\nhi");
}

TEST(ChannelRule, WhoMayPost) {
  const auto channel = [](Kind kind) {
    return Channel{.name = "owner", .kind = kind, .authors = {"writer"}, .members = {"member"}, .banned = {"banned"}};
  };
  Channel self_banned = channel(Kind::Group);
  // A ban outranks ownership: this name may post in a group until it is also listed as banned.
  self_banned.banned.push_back("owner");
  struct Case {
    Channel channel;
    std::string author;
    bool allowed;
  };
  // Broadcast admits the owner and authors, a group adds members, and a community admits strangers
  // but not the banned. Names match by exact bytes, so "Owner" and "Member" are turned away.
  const std::vector<Case> cases = {
      {channel(Kind::Broadcast), "owner", true},
      {channel(Kind::Broadcast), "writer", true},
      {channel(Kind::Broadcast), "member", false},
      {channel(Kind::Broadcast), "banned", false},
      {channel(Kind::Broadcast), "Owner", false},
      {channel(Kind::Group), "owner", true},
      {channel(Kind::Group), "member", true},
      {channel(Kind::Group), "writer", true},
      {channel(Kind::Group), "stranger", false},
      {channel(Kind::Group), "Member", false},
      {self_banned, "owner", false},
      {channel(Kind::Community), "stranger", true},
      {channel(Kind::Community), "banned", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.channel.allows(c.author), c.allowed) << vorn::core::channel::kind_text(c.channel.kind) << " " << c.author;
  }
}

TEST(ChannelDocuments, WithChannelAndOf) {
  const Channel channel{.name = "alice", .kind = Kind::Broadcast, .hubs = {"http://hub"}, .title = "News"};
  const Json document = parse(R"({"bio": "hi", "channel": "old", "pay": {"btc": "x"}})");
  // The old "channel" string is replaced whole and the other keys are kept. Here the channel's
  // keys come out in byte order, starting with authors, unlike the name-first order that to_json
  // gives.
  const Json with = vorn::core::channel::with_channel(document, channel);
  EXPECT_EQ(vorn::util::json::dump_compact(with),
            R"({"bio":"hi","channel":{"authors":[],"banned":[],"epoch":0,"hubs":["http://hub"],"kind":"broadcast",)"
            R"("members":[],"moderators":[],"name":"alice","title":"News"},"pay":{"btc":"x"}})");
  EXPECT_EQ(vorn::core::channel::with_channel(Json(), channel)["channel"], with["channel"]);

  EXPECT_EQ(vorn::core::channel::of("alice", with), channel);
  // Named after the BitName that publishes it, whatever the document says.
  auto renamed = channel;
  renamed.name = "bob";
  EXPECT_EQ(vorn::core::channel::of("bob", with), renamed);
  // These yield no channel instead of an error: no entry, an entry that is a string, a missing
  // kind, a kind in the wrong case, and a document that is an array.
  for (const char* text : {R"({"bio": "hi"})", R"({"channel": "community"})", R"({"channel": {"name": "alice"}})",
                           R"({"channel": {"kind": "Group"}})", R"([])"}) {
    EXPECT_EQ(vorn::core::channel::of("alice", parse(text)), std::nullopt) << text;
  }
}

TEST(ChannelErrors, DisplayTexts) {
  struct Case {
    ChannelError error;
    std::string text;
  };
  // TooLong with one number reports the limit 4096; a second number replaces that limit, as in
  // 3033 against 3032. Profile and Hub wrap errors from other modules and show just the inner
  // text, so the hub's URL does not appear.
  const std::vector<Case> cases = {
      {{ChannelError::Message{"say something"}}, "say something"},
      {{ChannelError::NotAChannel{"alice"}}, "`alice` is not a channel: its BitName publishes no channel description"},
      {{ChannelError::MayNotPost{"alice", "bob"}}, "`bob` may not post to alice"},
      {{ChannelError::NotAMember{"alice", "carol"}}, "`carol` is not a member of alice, so there is no key for them"},
      {{ChannelError::TooLong{4097}}, "that post is too long (4097 bytes; the limit is 4096)"},
      {{ChannelError::TooLong{3033, 3032}}, "that post is too long (3033 bytes; the limit is 3032)"},
      {{ChannelError::Profile{vorn::core::profile::ProfileError::unknown_name("zed")}},
       "no BitName called `zed` is registered"},
      {{ChannelError::Hub{vorn::core::hub::HubError{vorn::core::hub::HubError::Remote{"http://hub", "no"}}}}, "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
