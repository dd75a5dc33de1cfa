// Whole writes to a file descriptor for the log writers: partial writes and EINTR are
// retried, and a pipe whose reader has gone is a failed write, never the end of the
// process.
//
// On this platform a write to such a pipe raises SIGPIPE, whose default action ends the
// process; a log sink must report the failure instead (the caller sees a short count).
// `WriteFully` therefore holds SIGPIPE back for the calling thread while it writes to a
// descriptor that may be a pipe, and takes back the one signal its own write raised.
//
// Threading: any. The signal mask it changes is the calling thread's and is restored
// before it returns.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace miravo {

// Writes all `count` pieces of `iov` (which it may change) to `fd`. Returns the number of
// bytes written; less than the total on failure. `may_be_pipe` false skips the signal
// handling for descriptors known to be regular files.
size_t WriteFully(int fd, struct iovec* iov, int count, bool may_be_pipe);

}  // namespace miravo
