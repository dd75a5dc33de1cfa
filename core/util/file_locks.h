// The two process-wide locks that guard the main client's shared files.
//
// `GlobalFileLock` guards the cached application and skin folders (paths.h), `local.cfg`
// and `uid.cfg`, the XML file texts and the per-user version readers; `UserFolderLock`
// guards the current user's folder path and the per-user file texts. Both are recursive:
// the functions they guard call one another while holding them (the store takes a lock
// and then calls `AppPath`, which takes `GlobalFileLock`).
//
// Threading: any. The locks exist from first use until the process ends (never
// destroyed, so code running at exit may still take them).
#pragma once

#include "base/mutex.h"

namespace miravo {

RecursiveMutex* GlobalFileLock();
RecursiveMutex* UserFolderLock();

}  // namespace miravo
