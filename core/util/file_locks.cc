/*
 * Hands out two separate recursive mutexes, each created once even when threads race to call
 * first.
 */
#include "core/util/file_locks.h"

namespace miravo {

RecursiveMutex* GlobalFileLock() {
  static RecursiveMutex* const lock = new RecursiveMutex;
  return lock;
}

RecursiveMutex* UserFolderLock() {
  static RecursiveMutex* const lock = new RecursiveMutex;
  return lock;
}

}  // namespace miravo
