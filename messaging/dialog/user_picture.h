// The user pictures: one set in the skin, "usershow/<n>.bmp" numbered from 1001, which a
// new account gets the first of, the own-record editor offers (the folder, in name order),
// and the user card, the editor and the conversation windows show by a record's "UserShow".
//
// Threading: any (pure functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

// The first picture of the set; lower numbers (and none) show this one.
inline constexpr uint32_t kFirstUserPicture = 1001;
// The folder of the set below the skin folder, as the picture panel loads it.
inline constexpr const char* kUserPictureFolder = "\\usershow\\";
// The colour key of the pictures (magenta).
inline constexpr uint32_t kUserPictureKey = 0xFF00FF;

// The picture number of a "UserShow" value: its leading decimal digits; below 1001, or
// none, give 1001.
uint32_t UserPictureNumber(std::string_view user_show);
// The picture's file relative to the skin folder ("usershow\1001.bmp").
std::string UserPictureFile(uint32_t number);

}  // namespace miravo
