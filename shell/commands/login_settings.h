// The login window's settings in local.cfg: the "login" section (options, last uid,
// network type, the generated anonymous name), the directory server ("cs") and the update
// section, and the updater's command line.
//
//   <login remember_pwd="true" auto_login="true" login_anonymous="true" logintype="2"
//          nettype="1" uid="77" anonymous="{GUID}"/>
//   <cs ip="host" port="7000" anonymous_pwd="...."/>
//   <update ver="1203" link="http://..."/>
//
// The password of anonymous logins is agreed with the directory server and differs per
// installation, so it is a setting ("anonymous_pwd" of "cs"), never a literal of the
// program; like every password it is never logged.
//
// Threading: any (the local store serialises its files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

struct LoginSettings {
  bool remember_pwd = false;
  bool auto_login = false;
  bool login_anonymous = false;
  uint32_t login_type = 1;    // "logintype": 2 selects the enterprise index, anything else 1
  uint32_t network_type = 1;  // "nettype": 0 or absent reads as 1
  uint32_t uid = 0;           // "uid": the last successful login
  std::string anonymous;      // "anonymous"
};

struct ServerSettings {
  std::string host;            // "cs"/"ip"
  uint16_t port = 0;           // "cs"/"port"; 0 when absent or not a port
  std::string anonymous_password;  // "cs"/"anonymous_pwd"
};

struct UpdateSettings {
  uint32_t version = 0;  // "update"/"ver"
  std::string link;      // "update"/"link"
};

LoginSettings ReadLoginSettings();
ServerSettings ReadServerSettings();
UpdateSettings ReadUpdateSettings();

// The stored anonymous name; on first use a new GUID text is stored and answered. ""
// only when it cannot be stored.
std::string AnonymousUserName();

// Writes "nettype" into "login" (the section is created when missing).
[[nodiscard]] bool WriteNetworkType(uint32_t network_type);

// After a successful login: the three options ("true" or removed) and "uid".
[[nodiscard]] bool RecordSuccessfulLogin(bool remember_pwd, bool auto_login, bool login_anonymous, uint32_t uid);

// "%1d.%d.%02d" of ver / 1000, (ver mod 1000) / 100, ver mod 100: 1203 -> "1.2.03".
std::string UpdateVersionText(uint32_t version);

// The name under which the updater finds the running client to close it (the updater
// also matches the program without the ".exe").
inline constexpr std::string_view kClientProgramName = "lumobin.exe";

// The updater's arguments: the display name, the version text, the list URL and the
// client's program name, each one argument.
std::vector<std::string> UpdaterArguments(uint32_t version, std::string_view link);

}  // namespace miravo
