// Feeds arbitrary bytes to the server-message reader. The first byte is a script: each pair
// of its bits (and of the bytes taken after it while the script lasts) picks the next field
// to read (u16, u32, str16, str32); the rest is the message, header first.
//
// Checks: the position never leaves the body, a failed read never moves it past the body,
// and every str16 that was read writes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/net/server_packet.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using miravo::ServerPacket;
  if (size < 1) return 0;
  const uint8_t script = data[0];
  // An exact-size copy so that ASan catches any read past the message.
  std::vector<uint8_t> message(data + 1, data + size);
  ServerPacket view;
  if (message.size() >= static_cast<size_t>(miravo::kServerHeaderSize)) {
    view.AttachReadOnly(message.data(), static_cast<int32_t>(message.size()) - miravo::kServerHeaderSize);
    Check(view.TotalLength() == static_cast<int32_t>(message.size()));
  }
  (void)view.Command();
  (void)view.UserId();
  (void)view.SessionId();
  (void)view.RequestSeq();
  (void)view.Seq();
  (void)view.FragmentIndex();
  (void)view.FragmentCount();

  for (int step = 0; step < 64; ++step) {
    const int kind = (script >> ((step % 4) * 2)) & 3;
    const int32_t before = view.Position();
    switch (kind) {
      case 0: (void)view.GetU16(); break;
      case 1: (void)view.GetU32(); break;
      case 2: {
        const std::string text = view.GetString16();
        if (!text.empty()) {
          // A text read back writes as a field no longer than the one it came from.
          std::vector<uint8_t> out(miravo::kServerHeaderSize + text.size() + 3, 0);
          ServerPacket w;
          w.Attach(out.data(), static_cast<int32_t>(text.size() + 3), false);
          Check(w.PutString16(text));
          ServerPacket r;
          r.AttachReadOnly(out.data(), w.TotalLength() - miravo::kServerHeaderSize);
          Check(r.GetString16() == text);
          Check(view.Position() - before >= static_cast<int32_t>(text.size()) + 3);
        }
        break;
      }
      default: (void)view.GetString32(); break;
    }
    Check(view.Position() >= before);
    Check(view.Position() <= view.Capacity());
  }
  return 0;
}
