// The check that keeps a cabinet entry inside the folder it is extracted to.
//
// Cabinet entry names are relative paths whose folders are separated by "\" (some packers
// write "/"). A name is accepted only when every piece is a plain name: it must not begin
// with a separator (absolute, or a network path "\\host"), must not begin with a drive
// ("C:"), and no piece may be empty, "." or "..". A piece may hold any other byte except
// NUL.
//
// Threading: any; pure function.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

// Maps the stored entry name to a relative path with "/" separators. False (and *out
// unchanged) when the name would leave the destination folder or is not a file name.
[[nodiscard]] bool CabEntryRelativePath(std::string_view name, std::string* out);

}  // namespace miravo
