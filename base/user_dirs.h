// Where the suite keeps what a user's programs write (local.cfg, the user folders, the
// class registry, the secret key, companion settings): the user's config folder
//
//   $XDG_CONFIG_HOME/miravo   when XDG_CONFIG_HOME is an absolute path
//   <home>/.config/miravo     else; <home> is $HOME when absolute, else the password
//                             database's entry for the effective user
//
// The folder is private to the user (mode 0700). These functions only name it; whoever
// writes there makes it (core/util/paths.h MakeDataFolder, platform/win/user_folder.h).
// A relative XDG_CONFIG_HOME or HOME is ignored, so nothing lands relative to the working
// folder; with no home known at all the folder is "" and callers write nothing.
//
// Threading: any; reads the environment, which nothing changes once threads run.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

// The folder's own name below the config root.
inline constexpr char kUserConfigFolderName[] = "miravo";

// The value of environment variable `name` when it is an absolute path, else "".
std::string AbsolutePathFromEnv(const char* name);

// $HOME when absolute, else the password database's home of the effective user; "" when
// neither is an absolute path.
std::string UserHomeFolder();

// The config folder for the given values of XDG_CONFIG_HOME and of the home folder, as
// drawn above; "" when neither is absolute.
std::string UserConfigFolderIn(std::string_view config_home, std::string_view home);

// UserConfigFolderIn($XDG_CONFIG_HOME, UserHomeFolder()).
std::string UserConfigFolder();

// Where the suite's logs go, below "logs": $XDG_STATE_HOME/miravo when XDG_STATE_HOME is
// absolute, else <home>/.local/state/miravo; "" when no home is known.
std::string UserStateFolder();

}  // namespace miravo
