// The framed reader of the worker's link to its runtime manager: a stream of frames, delivered
// in reads of varying size, decodes frame after frame; each decoded frame encodes back to the
// very bytes it was read from (its version byte aside, which the encoder sets), and the reader
// stops at the first bad frame with an error.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/targets.h"
#include "pkg/common/tcpmsg/message.h"

namespace taskweave::fuzz {

namespace {

namespace tcpmsg = common::tcpmsg;

// Hands out the input in pieces of 1 to 64 bytes, the sizes taken from the input's own bytes.
class PieceReader final : public tcpmsg::ByteReader {
 public:
  explicit PieceReader(std::string_view bytes) : bytes_(bytes) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (at_ == bytes_.size()) return std::size_t{0};
    const std::size_t piece = static_cast<unsigned char>(bytes_[at_ % bytes_.size()]) % 64 + 1;
    const std::size_t k = std::min({n, piece, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, k);
    at_ += k;
    return k;
  }
  std::size_t Consumed() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

int FrameReader(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PieceReader reader(bytes);
  for (;;) {
    const std::size_t start = reader.Consumed();
    auto m = tcpmsg::Decode(reader);
    if (!m) {
      TW_FUZZ_CHECK(!m.error().Text().empty());
      if (start == bytes.size()) TW_FUZZ_CHECK(m.error().Text() == "EOF");
      return 0;
    }
    TW_FUZZ_CHECK(m->header.MagicNumber == tcpmsg::kMagicNumber);
    TW_FUZZ_CHECK(m->Body.size() == m->header.BodyLen);
    TW_FUZZ_CHECK(m->header.PacketID.size() == tcpmsg::kPacketIDLen);
    const std::string_view frame = bytes.substr(start, reader.Consumed() - start);
    TW_FUZZ_CHECK(frame.size() == tcpmsg::kHeaderLen + m->Body.size());
    auto encoded = tcpmsg::EncodeFrame(*m);
    TW_FUZZ_CHECK(encoded.has_value());
    TW_FUZZ_CHECK(encoded->size() == frame.size());
    TW_FUZZ_CHECK(encoded->substr(2) == frame.substr(2) && (*encoded)[0] == frame[0]);
  }
}

}  // namespace taskweave::fuzz
