// The run of veskor: argument check, conversion pass, backup and
// replacement.
#pragma once

namespace veskor {

class UpdateFile;

// The conversion pass: every line of the listing through the listing line
// rules and into the output buffer, in order, each exactly once. True when
// it lowercased a letter: the converted text then differs from the bytes
// read, since a listing whose text comes out as it went in has CR LF line
// ends alone, which keep every byte in its place.
bool runPass(UpdateFile& listing);

// Converts every listing named on the command line, after the options.
// Never returns: every way through ends the process with its exit status,
// 0 when every listing was converted, else the first failure's.
[[noreturn]] void runConversion(int argc, char** argv);

}  // namespace veskor
