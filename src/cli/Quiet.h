#pragma once

// What the batch command does about the streams it was given and about the
// libraries that would write to them, so that a failure is one line and a
// success says nothing unasked.

namespace SpectrelBand {

// Opens /dev/null on each of standard input, output and error that was
// closed, so that no file opened later takes their place and receives
// messages. Call first thing in main.
void FillClosedStandardStreams();

// True when standard output was closed at start (FillClosedStandardStreams).
bool StandardOutputWasClosed();

// Drops Qt's debug, info and warning messages of every category (the image
// readers' complaints about a damaged file arrive this way, libtiff's too once
// the loader has routed them). Critical and fatal messages still reach
// standard error.
void QuietLibraryDiagnostics();

} // namespace SpectrelBand
