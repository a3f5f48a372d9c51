// The metadata of a PNG file: the ICC profile (iCCP), EXIF (eXIf), XMP (iTXt
// "XML:com.adobe.xmp") and the comment text, gathered from chunk data that a load receives from
// libpng or that a walk over the chunks finds without decoding any pel; and the chunks a save
// writes for a bitmap's blobs.
#pragma once

#include "png_io.h"
#include "png_table.h"

#include <pxl/os2gpi.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pxl::png {

// The longest comment returned by the property; longer texts are cut here (zTXt/iTXt inflate
// no further).
inline constexpr size_t kMaxCommentBytes = kTable.limits.maxTextBytes;
inline constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";

// What a collector looks for (bits).
enum MetaKind : unsigned {
    kMetaIcc = 1,
    kMetaExif = 2,
    kMetaXmp = 4,
    kMetaComment = 8,
    kMetaAll = 15,
};

// The blobs found, each as the engine keeps it: the ICC profile inflated, the EXIF block from
// its TIFF header, the XMP packet as UTF-8. An empty vector: the file has none that is intact
// and within its limit (GPI_META_MAX_*).
struct Metadata {
    std::vector<uint8_t> icc, exif, xmp;
    // The text of the first "Comment" text chunk, else of the first text chunk of another
    // keyword than XMP's; cut at kMaxCommentBytes; as stored (Latin-1 for tEXt and zTXt, UTF-8
    // for iTXt), ending at its first NUL.
    std::optional<std::string> comment, firstText;
    std::string Comment() const { return comment ? *comment : firstText ? *firstText : std::string(); }
};

// The chunks whose data a collector takes.
bool IsMetaChunk(std::string_view type);

// Takes the data of metadata chunks in file order; the first intact chunk of each kind counts.
// Damaged data (bad zlib streams, malformed fields) and blobs above their limits are passed over.
// The CRC is the caller's to check.
class MetaCollector {
public:
    explicit MetaCollector(unsigned wanted = kMetaAll) : wanted_(wanted) {}
    void Offer(std::string_view type, std::span<const uint8_t> data);
    const Metadata &result() const { return meta_; }
    Metadata &result() { return meta_; }
    // Everything wanted is found (a comment counts once a "Comment" chunk was met).
    bool Done() const;

private:
    unsigned wanted_;
    unsigned found_ = 0;
    Metadata meta_;
};

// Walks the chunks from just past the signature (the source has consumed it) up to IEND or
// the end of the data, offering the data of every metadata chunk whose CRC is right to
// `collector`; it stops early once the collector is done. Chunks longer than their limit are
// passed over unread (kTable.limits: maxTextChunkBytes for text, maxChunkBytes for iCCP and
// eXIf).
APIRET WalkChunks(BufferedSource &source, MetaCollector &collector);

// The data of the chunks a save writes for a bitmap's blobs: iCCP (the profile deflated under
// the name "ICC profile"), eXIf (as given), iTXt XMP (uncompressed) and the comment (tEXt
// "Comment", or iTXt when it is UTF-8 with bytes beyond ASCII). Empty when the blob is.
std::vector<uint8_t> IccChunkData(std::span<const uint8_t> profile);
std::vector<uint8_t> XmpChunkData(std::span<const uint8_t> xmp);
// *type receives "tEXt" or "iTXt".
std::vector<uint8_t> CommentChunkData(std::span<const uint8_t> comment, std::string *type);

}  // namespace pxl::png
