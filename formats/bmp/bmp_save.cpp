// The save entry point's body: one bitmap, icon or pointer a call, or a sequence of
// IFH_SAVE_MORE calls that becomes one bitmap array (bmp_encode.h).
#include "bmp_encode.h"
#include "bmp_header.h"
#include "bmp_icon.h"
#include "bmp_table.h"

#include <memory>

namespace pxl::bmp {
namespace {

constexpr uint32_t kArrayHeaderBytes = 14;

// The entry of an image of the sequence: its header choice (an icon's or a bitmap's).
APIRET EncodePiece(HBITMAP bitmap, USHORT variant, ULONG flags, Piece *piece) {
    IconChoice icon;
    if (IconChoiceOf(variant, &icon)) return EncodeIconPiece(bitmap, icon, piece);
    return EncodeImagePiece(bitmap, variant, flags, piece);
}

// A sequence of IFH_SAVE_MORE calls on one stream: the first call's choices and the entries
// made so far. Nothing is written before its last image.
struct Sequence {
    USHORT variant = 0;
    ULONG flags = 0;
    uint64_t bytes = 0;  // of the entries and their array headers
    std::vector<Piece> pieces;
};

kit::SaveSequences<Sequence> &Sequences() {
    static kit::SaveSequences<Sequence> sequences;
    return sequences;
}

// The array: each entry's array header and headers, chained, then the pels of every entry in
// the same order. Offsets count from the array's start and are 32 bits (checked as the
// entries were added).
APIRET WriteArray(HGSI stream, Sequence &seq) {
    uint64_t heads = 0;
    for (const Piece &p : seq.pieces) heads += kArrayHeaderBytes + p.head.size();
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(heads));
    uint64_t pelsAt = heads;
    for (size_t i = 0; i < seq.pieces.size(); ++i) {
        Piece &p = seq.pieces[i];
        const uint64_t next = i + 1 < seq.pieces.size() ? out.size() + kArrayHeaderBytes + p.head.size() : 0;
        kit::PutLe16(out, kMagicArray);
        // The size of the array header with the entry's first file and info headers.
        kit::PutLe32(out, kArrayHeaderBytes + kFileHeaderBytes + kit::Le32(p.head.data() + kFileHeaderBytes));
        kit::PutLe32(out, static_cast<uint32_t>(next));
        kit::PutLe16(out, 0);  // the display it suits: any
        kit::PutLe16(out, 0);
        PlacePels(p, pelsAt);
        out.insert(out.end(), p.head.begin(), p.head.end());
        pelsAt += p.pels.size();
    }
    kit::StreamWriter w(stream);
    if (APIRET rc = w.Write(out)) return rc;
    for (const Piece &p : seq.pieces)
        if (APIRET rc = w.Write(p.pels)) return rc;
    return NO_ERROR;
}

}  // namespace

APIRET Save(const SaveImageBlock &block) {
    const ULONG flags = block.saveParam2;
    if (flags & IFH_SAVE_ABANDON) {
        Sequences().Take(block.stream);  // dropped with the entries it held
        return NO_ERROR;
    }
    const bool more = (flags & IFH_SAVE_MORE) != 0;
    std::unique_ptr<Sequence> seq = Sequences().Take(block.stream);
    if (!seq && !more) {
        IconChoice icon;
        if (IconChoiceOf(block.saveParam1, &icon)) return EncodeIcon(block.stream, block.bitmap, icon);
        return EncodeImage(block.stream, block.bitmap, block.saveParam1, flags);
    }
    if (!seq) {
        IconChoice icon;
        if (block.saveParam1 > IFH_BMP_WIN5 && !IconChoiceOf(block.saveParam1, &icon)) return IFH_ERR_BAD_PARAM;
        seq = std::make_unique<Sequence>();
        seq->variant = block.saveParam1;
        seq->flags = flags & IFH_SAVE_RLE;
    }
    // A failing call ends the sequence: its state goes with `seq`.
    if (seq->pieces.size() >= kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
    Piece piece;
    if (APIRET rc = EncodePiece(block.bitmap, seq->variant, seq->flags, &piece)) return rc;
    seq->bytes += kArrayHeaderBytes + piece.head.size() + piece.pels.size();
    if (seq->bytes > 0xFFFFFFFFu) return IFH_ERR_TOO_LARGE;
    seq->pieces.push_back(std::move(piece));
    if (more) {
        Sequences().Put(block.stream, std::move(seq));
        return NO_ERROR;
    }
    return WriteArray(block.stream, *seq);
}

}  // namespace pxl::bmp
