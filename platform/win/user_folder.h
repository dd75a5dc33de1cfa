// The per-user folder that holds this user's rendezvous files: the sockets under which
// windows are found by caption from other processes, and the single-instance lock files.
//
// The folder is "$XDG_RUNTIME_DIR/miravo" when XDG_RUNTIME_DIR is an absolute path, else
// "/tmp/miravo-<uid>". It is used only when it is a real directory (not a symbolic link)
// owned by the effective user with no access for group or others, so that no other user
// can plant or reach a socket or lock in it.
//
// Threading: any; the functions hold no state.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

std::string DefaultUserFolder();

// Checks `path` as above; with `create`, makes it first (mode 0700) when it is missing
// (its parent must exist).
[[nodiscard]] bool CheckPrivateFolder(const std::string& path, bool create);

// A file-name form of any name: ASCII letters, digits, '.', '_' and '-' stay, every other
// byte becomes "%XX". Callers add a prefix, so "." and ".." never stand alone.
std::string EscapeFileName(std::string_view name);

}  // namespace miravo
