// Reads an argument block of any content with a script of gets, as a receiving window
// would, and writes back what it read: reading stays inside the capacity, a failure is
// sticky, and whatever was read round-trips through a fresh block.
//
// Input: byte 0 = script length n (mod 17), the next n bytes = the script (one get per
// byte: 0 u16, 1 u32, 2 string), the rest = the block.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/arg_buffer.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t steps = std::min<size_t>(data[0] % 17, size - 1);
  const uint8_t* script = data + 1;
  // A heap copy of exactly the block's size, so that any read beyond it is caught.
  const size_t block_size = size - 1 - steps;
  uint8_t* block = new uint8_t[block_size == 0 ? 1 : block_size];
  if (block_size > 0) std::memcpy(block, data + 1 + steps, block_size);

  miravo::ArgBuffer reader;
  reader.Attach(block, static_cast<uint32_t>(block_size));
  // A string read from a count of 0 or less took 4 bytes but is written back in 5.
  const uint32_t write_size = static_cast<uint32_t>(block_size + steps);
  miravo::ArgBuffer writer;
  Check(writer.Alloc(write_size));
  std::vector<std::pair<int, std::string>> read;
  bool failed = false;
  for (size_t i = 0; i < steps; ++i) {
    const uint32_t before = reader.Position();
    const int kind = script[i] % 3;
    std::string value;
    if (kind == 0) {
      value = std::to_string(reader.GetU16());
    } else if (kind == 1) {
      value = std::to_string(reader.GetU32());
    } else {
      value = reader.GetString();
      Check(value.find('\0') == std::string::npos);
    }
    Check(reader.Position() <= reader.Capacity());
    if (failed) Check(reader.Failed() && reader.Position() == before);
    failed = reader.Failed();
    if (!failed) read.emplace_back(kind, value);
  }
  // What was read successfully fits a block of (nearly) the same size again, and reads
  // back equal.
  for (const auto& [kind, value] : read) {
    if (kind == 0) {
      Check(writer.PutU16(static_cast<uint16_t>(std::stoul(value))));
    } else if (kind == 1) {
      Check(writer.PutU32(static_cast<uint32_t>(std::stoul(value))));
    } else {
      Check(writer.PutString(value));
    }
  }
  miravo::ArgBuffer again;
  again.Attach(writer.Data(), write_size);
  for (const auto& [kind, value] : read) {
    if (kind == 0) {
      Check(std::to_string(again.GetU16()) == value);
    } else if (kind == 1) {
      Check(std::to_string(again.GetU32()) == value);
    } else {
      Check(again.GetString() == value);
    }
  }
  writer.Free();
  reader.Free();
  return 0;
}
