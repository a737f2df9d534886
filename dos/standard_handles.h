// The standard handles 0, 1 and 2 (input, output, error) as DOS always has
// them open.
#pragma once

namespace bootline {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file the program opens can take its place and receive what is meant
/// for the screen. Called first thing in main.
void OpenClosedStandardHandles();

/// Lets a write past the process's file size limit (ulimit -f) fail with
/// EFBIG, which is a full disk to DOS, instead of ending the process with
/// SIGXFSZ and no report. Called first thing in main.
void IgnoreFileSizeLimitSignal();

}  // namespace bootline
