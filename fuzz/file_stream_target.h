// The file-stream fuzz body: PxlUtil's file streams (GsiOpenFile) driven by a sequence of
// reads, seeks, size and position queries and writes from the input, over files of fixed
// sizes whose bytes are known, each checked against the file itself (pread).
//
// The files lie in a folder the caller names; each is made on first use: sizes around the
// stream's 64 KiB buffer and the 16 MiB from which a read is split over threads, up to 40 MiB,
// and two sparse files ending just below and past 4 GiB (data in the first MiB and the last
// 40 MiB, zeros between). Every data byte depends on its offset, so a part read from the
// wrong place shows.
//
// Input: byte 0 the file (modulo their number) and the mode (bit 7: read-write, else read
// only); byte 1 a number of patches (modulo 4), each a 32-bit offset and up to 255 bytes
// written into the file with pwrite before the stream is opened; then operations, one byte
// each followed by its arguments: a read (of a size class: a few bytes, about 64 KiB, about
// 16 MiB, up to 40 MiB), a seek from the start, the current position or the end (to spots
// near the end, 4 GiB, part boundaries), a size query, a position query, and with read-write
// a write. After the input the file is put back as it was.
#pragma once

#include "findings.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace pxlfuzz {

// The folder of the files (made when missing); call before ExerciseFileStream.
void SetFileStreamFolder(const std::filesystem::path &folder);

// Findings: a result other than the one the stream's contract gives for the model's
// position and size; a read whose count or bytes differ from pread at that position; a
// position or size query that disagrees with the model; a write that does not reach the file.
Findings ExerciseFileStream(std::span<const uint8_t> input);

}  // namespace pxlfuzz
