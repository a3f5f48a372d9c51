// The comment of a PNG file, found by walking its chunks without decoding any pel.
#pragma once

#include "png_io.h"
#include "png_table.h"

#include <string>

namespace pxl::png {

// The longest comment returned; longer texts are cut here (zTXt/iTXt inflate no further).
inline constexpr size_t kMaxCommentBytes = kTable.limits.maxTextBytes;

// Walks the chunks from just past the signature (the source has consumed it) up to IEND or the
// end of the data, and returns the text of the first tEXt, zTXt or iTXt chunk whose keyword is
// "Comment", else of the first text chunk of any keyword, else "". The text is returned as
// stored: Latin-1 for tEXt and zTXt, UTF-8 for iTXt; it ends at its first NUL, if any. Text
// chunks whose CRC is wrong are passed over, as libpng passes over damaged ancillary chunks.
APIRET FindComment(BufferedSource &source, std::string *comment);

}  // namespace pxl::png
