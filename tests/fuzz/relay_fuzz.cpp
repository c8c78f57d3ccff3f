// Relay frames out of a byte stream: the frames read do not depend on how
// the stream was cut into pieces, each frame written again is exactly the
// bytes it was read from, and a stream out of bounds is refused, never
// read past. The first byte of the input sets the size of the pieces.

#include <vector>

#include "chat/p2p/relay.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace relay = vorn::chat::p2p::relay;

namespace {

struct Outcome {
  std::vector<relay::Frame> frames;
  bool refused = false;
};

Outcome read(vorn::util::ByteView stream, std::size_t piece) {
  Outcome out;
  relay::FrameReader reader;
  std::size_t at = 0;
  while (!out.refused) {
    for (;;) {
      auto next = reader.next();
      if (!next) {
        out.refused = true;
        break;
      }
      if (!*next) break;
      out.frames.push_back(std::move(**next));
    }
    if (at == stream.size() || out.refused) break;
    const std::size_t n = std::min(piece, stream.size() - at);
    reader.feed(stream.subspan(at, n));
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const auto stream = vorn::fuzz::bytes(data + 1, size - 1);

  const Outcome whole = read(stream, stream.size() + 1);
  const Outcome cut = read(stream, piece);
  VORN_FUZZ_CHECK(whole.refused == cut.refused);
  VORN_FUZZ_CHECK(whole.frames.size() == cut.frames.size());

  std::size_t at = 0;
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    const auto& frame = whole.frames[i];
    VORN_FUZZ_CHECK(frame.type == cut.frames[i].type && frame.id == cut.frames[i].id &&
                    frame.payload == cut.frames[i].payload);
    VORN_FUZZ_CHECK(frame.payload.size() <= relay::MAX_PAYLOAD);
    const auto written = relay::encode(frame.type, frame.id, frame.payload);
    VORN_FUZZ_CHECK(at + written.size() <= stream.size());
    VORN_FUZZ_CHECK(std::equal(written.begin(), written.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)));
    at += written.size();
  }
  return 0;
}
