/*
 * Makes ids and converts them to and from text. Text parsing ends in FromHex: the pointer form
 * maps null to the null id, the view form first pads or cuts to 32 digits. PutWord and Word share
 * one little-endian layout, so what New stores reads back unchanged on a host of either byte
 * order.
 */
#include "engine/api/id16.h"

#include <atomic>
#include <cstdlib>

#include "platform/text/hex.h"

namespace miravo {
namespace {

std::atomic<uint32_t> g_id_counter{0};

void PutWord(Id16* id, size_t i, uint32_t value) {
  for (size_t b = 0; b < 4; ++b) id->bytes[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
}

}  // namespace

Id16 Id16::New(Clock* clock) {
  if (clock == nullptr) clock = SystemClock::Default();
  Id16 id;
  uint32_t count = g_id_counter.fetch_add(1) + 1;
  PutWord(&id, 0, static_cast<uint32_t>(clock->NowSeconds()));
  PutWord(&id, 1, clock->TickCount());
  // An address that differs between processes (address-space randomisation) plus the
  // counter, which keeps ids made within the same millisecond apart.
  auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&g_id_counter));
  PutWord(&id, 2, base + count);
  // A second count for the last word: the first id of a process uses 1 in word 2 and 2 here.
  count = g_id_counter.fetch_add(1) + 1;
  PutWord(&id, 3, static_cast<uint32_t>(std::rand()) + count);
  return id;
}

Id16 Id16::FromHex(const Id16Hex& text) {
  Id16 id;
  HexToBinary(text.data(), text.size(), id.bytes.data(), id.bytes.size());
  return id;
}

Id16 Id16::FromString(const char* text) {
  if (text == nullptr) return Null();
  return FromString(std::string_view(text));
}

Id16 Id16::FromString(std::string_view text) {
  Id16Hex hex;
  hex.fill('0');
  if (text.size() >= kId16HexChars) {
    // Without this cut the unsigned offset below would wrap for longer texts.
    text = text.substr(0, kId16HexChars);
  }
  // "abc" lands at offset 29, behind 29 zeros.
  text.copy(hex.data() + (kId16HexChars - text.size()), text.size());
  return FromHex(hex);
}

Id16Hex Id16::ToHex() const {
  Id16Hex hex;
  hex.fill('0');
  BinaryToHex(bytes.data(), bytes.size(), hex.data(), 1);
  return hex;
}

std::string Id16::ToString() const {
  Id16Hex hex = ToHex();
  return std::string(hex.data(), hex.size());
}

uint32_t Id16::Word(size_t i) const {
  uint32_t value = 0;
  for (size_t b = 0; b < 4; ++b) value |= static_cast<uint32_t>(bytes[4 * i + b]) << (8 * b);
  return value;
}

}  // namespace miravo
