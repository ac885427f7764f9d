// A look at a Windows Media (ASF) file's header before FFmpeg reads it.
#pragma once

namespace tavelo::ffreader {

// False when a list of name-value pairs in the ASF header (the extended content description, the
// metadata and metadata library objects) counts more entries than its object or the file holds.
// FFmpeg's ASF demuxer reads as many entries as the count says, past the object and the end of
// the file, allocating and storing each: 3 KB whose count says 65,281 cost tens of milliseconds for
// every open, and a description opens a file many times. True for every other file, ASF or not,
// for a list too large to look at, and for a file that cannot be read (the demuxer then says why).
bool AsfHeaderListsFit(int fd);

}  // namespace tavelo::ffreader
