/*
 * Turns a password into letter pairs with a check suffix, and back. Both directions run
 * CheckLetters over the pairs, not the password bytes, so decoding compares the suffix before it
 * rebuilds any byte. Neither reports an error: callers see a rejected text as an empty string.
 */
#include "platform/secret/password.h"

#include <array>
#include <cstdint>

namespace miravo {
namespace {

constexpr size_t kCheckLetters = 4;

// The four check letters over `letters`.
std::array<char, kCheckLetters> CheckLetters(std::string_view letters) {
  std::array<uint8_t, kCheckLetters> sums{};
  for (size_t i = 0; i < letters.size(); ++i) {
    // Wrapping at 256 cannot change a check letter, because 256 is a multiple of 4.
    sums[i % kCheckLetters] = static_cast<uint8_t>(sums[i % kCheckLetters] + static_cast<uint8_t>(letters[i]));
  }
  std::array<char, kCheckLetters> check{};
  for (size_t k = 0; k < kCheckLetters; ++k) {
    check[k] = static_cast<char>(kScrambleCheckBase + sums[k] % 4);
  }
  return check;
}

}  // namespace

std::string ScramblePassword(std::string_view password) {
  if (password.empty()) return "";
  std::string out;
  out.reserve(password.size() * 2 + kCheckLetters);
  for (char c : password) {
    // Made unsigned before the shift: where char is signed, 0xFF would otherwise shift to -1
    // instead of 15.
    const uint8_t byte = static_cast<uint8_t>(c);
    out.push_back(static_cast<char>(kScrambleHighBase + (byte >> 4)));
    out.push_back(static_cast<char>(kScrambleLowBase + (byte & 0x0F)));
  }
  const auto check = CheckLetters(out);
  out.append(check.begin(), check.end());
  return out;
}

std::string UnscramblePassword(std::string_view scrambled) {
  // Even and at least 5 means 6 or more, so removing the check letters leaves at least one pair.
  if (scrambled.empty() || scrambled.size() % 2 != 0 || scrambled.size() < 5) return "";
  const std::string_view letters = scrambled.substr(0, scrambled.size() - kCheckLetters);
  const auto check = CheckLetters(letters);
  // The array has no terminator, so the view needs its size.
  if (scrambled.substr(letters.size()) != std::string_view(check.data(), check.size())) return "";
  std::string out;
  out.reserve(letters.size() / 2);
  for (size_t i = 0; i + 1 < letters.size(); i += 2) {
    // Differences taken modulo 16, as the stored form was read: letters outside the
    // expected ranges still give a byte rather than an error.
    const uint8_t high = static_cast<uint8_t>(static_cast<uint8_t>(letters[i]) - static_cast<uint8_t>(kScrambleHighBase)) & 0x0F;
    const uint8_t low = static_cast<uint8_t>(static_cast<uint8_t>(letters[i + 1]) - static_cast<uint8_t>(kScrambleLowBase)) & 0x0F;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

}  // namespace miravo
