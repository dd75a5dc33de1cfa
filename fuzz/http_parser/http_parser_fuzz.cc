// Feeds arbitrary bytes to the media server's HTTP parser, split in two at a point taken
// from the first byte, with a sink that reads every message it is given.
#include <cstddef>
#include <cstdint>

#include "mediaserver/http_parser.h"

namespace {

class ReadingSink : public miravo::HttpParserSink {
 public:
  int OnMessage(miravo::HttpMessage* m) override {
    sum_ += m->code + m->url.size() + m->HeaderText().size() + m->GetHeader("Range").size();
    return 0;
  }
  int OnBodyPart(miravo::HttpMessage*, const uint8_t* d, uint32_t n) override { return Touch(d, n); }
  int OnBodyEnd(miravo::HttpMessage*, const uint8_t* d, uint32_t n) override { return Touch(d, n); }
  int OnInterleaved(const uint8_t* d, uint32_t n, uint32_t) override { return Touch(d, n); }

 private:
  int Touch(const uint8_t* d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) sum_ += d[i];
    return 0;
  }
  size_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const size_t cut = data[0] % size;
  ReadingSink sink;
  miravo::HttpMessageParser parser;
  parser.set_sink(&sink);
  (void)parser.Feed(data + 1, static_cast<uint32_t>(cut > 0 ? cut - 1 : 0));
  const size_t rest_at = cut > 0 ? cut : 1;
  (void)parser.Feed(data + rest_at, static_cast<uint32_t>(size - rest_at));
  return 0;
}
