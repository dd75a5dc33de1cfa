/*
 * Turns a record's picture value into a bitmap name.
 */
#include "messaging/dialog/user_picture.h"

namespace miravo {

uint32_t UserPictureNumber(std::string_view user_show) {
  uint32_t number = 0;
  for (char c : user_show) {
    // At 100000000 one more digit still fits 32 bits; anything larger stops.
    if (c < '0' || c > '9' || number > 100000000) break;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  return number < kFirstUserPicture ? kFirstUserPicture : number;
}

std::string UserPictureFile(uint32_t number) { return "usershow\\" + std::to_string(number) + ".bmp"; }

}  // namespace miravo
