/*
 * Plays a sequence of reads, seeks, writes and queries, chosen by the fuzz input, on one Gsi file
 * stream and compares the answers with a small model of position and size. Bytes read are also
 * compared with what pread gives through a second descriptor on the same file. The test files are
 * made on first use and kept in g_folder, so a run notes the ranges it changes, closes the stream
 * and then writes the pattern back. SetFileStreamFolder comes before the first run. The folder and
 * the made flags are shared, so runs must not overlap.
 */
#include "file_stream_target.h"
#include "fuzz_input.h"

#include <pxl/os2.h>
#include <pxl/pxlutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pxlfuzz {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMaxPosition = 0xFFFFFFFFu;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint64_t kMaxRead = 40 * kMiB;
constexpr int kMaxLargeReads = 3;
constexpr int kMaxOperations = 64;

struct FileLayout {
    uint64_t size;
    uint64_t headData;  // data bytes from the start; then zeros ...
    uint64_t tailData;  // ... up to this many data bytes before the end
};

// Several sizes sit just off 64 KiB, 16 MiB and 4 GiB, where off-by-one errors would show. In the
// last two only 1 MiB at the start and 40 MiB at the end are written, the zeros between coming
// from ftruncate. 4 GiB - 5 still fits a 32-bit size, 4 GiB + 3 MiB does not.
constexpr std::array<FileLayout, 7> kFiles = {{
    {1000, 1000, 0},
    {65536 + 37, 65536 + 37, 0},
    {16 * kMiB - 1, 16 * kMiB - 1, 0},
    {17 * kMiB + 3, 17 * kMiB + 3, 0},
    {40 * kMiB + 5, 40 * kMiB + 5, 0},
    {kFourGiB - 5, kMiB, 40 * kMiB},
    {kFourGiB + 3 * kMiB, kMiB, 40 * kMiB},
}};

fs::path g_folder;
// True while the file is known to hold its pattern between runs; a failed restore or a new folder
// clears it, and MakeFile then builds the file anew.
std::array<bool, kFiles.size()> g_made{};

// The SplitMix64 step: the same argument gives the same value, so a file's contents can be
// computed at any offset and need not be stored.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The byte the file holds at `offset` (past its size nothing).
uint8_t PatternByte(const FileLayout &layout, uint64_t offset) {
    if (offset >= layout.headData && offset + layout.tailData < layout.size) return 0;
    // One Mix value serves eight neighbouring offsets: offset 13 takes Mix(1) and shifts it right
    // by 40 bits, which picks its byte 5.
    return static_cast<uint8_t>(Mix(offset >> 3) >> (8 * (offset & 7)));
}

// Writes the pattern over [from, to) of the file (clipped to its size).
bool WritePattern(int fd, const FileLayout &layout, uint64_t from, uint64_t to) {
    // A range wholly past the size becomes empty: 5000 to 5255 in a file of 1000 bytes ends at
    // 1000, and the loop does not run.
    to = std::min(to, layout.size);
    std::vector<uint8_t> chunk;
    for (uint64_t at = from; at < to;) {
        const uint64_t n = std::min<uint64_t>(to - at, 4 * kMiB);
        chunk.resize(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) chunk[i] = PatternByte(layout, at + i);
        if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            return false;
        at += n;
    }
    return true;
}

fs::path FilePath(size_t which) { return g_folder / ("stream" + std::to_string(which) + ".bin"); }

bool MakeFile(size_t which) {
    if (g_made[which]) return true;
    const FileLayout &layout = kFiles[which];
    // O_TRUNC drops whatever an earlier run left, so the parts not written below read as zeros
    // once ftruncate has set the length.
    const int fd = open(FilePath(which).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(layout.size)) == 0 &&
              WritePattern(fd, layout, 0, layout.headData);
    if (ok && layout.tailData) ok = WritePattern(fd, layout, layout.size - layout.tailData, layout.size);
    close(fd);
    g_made[which] = ok;
    return ok;
}

using Reader = InputReader;

// What the stream should be doing: its position and the file's size as it should see it.
struct Model {
    uint64_t pos = 0;
    uint64_t size = 0;  // the file's size with the writes so far
};

// A position worth seeking to: near the end, 4 GiB, part and buffer boundaries, anywhere.
uint64_t PickPosition(Reader &r, const Model &m) {
    switch (r.Byte() % 6) {
    case 0: return r.U32();
    case 1: return m.size > 255 ? m.size - r.Byte() : r.Byte();
    case 2: return m.size - std::min<uint64_t>(m.size, 16 * kMiB + r.U16());
    case 3: return kMaxPosition - r.U24();
    // Can wrap below zero: 0 MiB + 1 - 4 wraps in uint64_t, and the seek code reads it back as -3,
    // a target before the start of the file.
    case 4: return (r.Byte() % 48) * kMiB + (r.Byte() % 8) - 4;
    default: return uint64_t{r.Byte() % 4u} * 65536 + r.Byte() - 128;
    }
}

size_t PickReadSize(Reader &r, int &largeReads) {
    size_t n = 0;
    switch (r.Byte() % 6) {
    case 0: n = r.Byte(); break;
    case 1: n = 65536 - 128 + r.Byte(); break;
    case 2: n = 16 * kMiB - 2 + r.Byte() % 4; break;
    case 3: n = 16 * kMiB + r.U24() % (kMaxRead - 16 * kMiB + 1); break;
    case 4: n = (4 + r.Byte() % 9) * 4 * kMiB + r.Byte() % 8 - 4; break;
    default: n = r.U16(); break;
    }
    n = std::min<size_t>(n, kMaxRead);
    // Only picks of 16 MiB or more reach the increment, which counts over the whole run; the
    // fourth and later ones become a 16-bit size.
    if (n >= 16 * kMiB && ++largeReads > kMaxLargeReads) n = r.U16();
    return n;
}

std::string At(const char *op, uint64_t pos, uint64_t n) {
    return std::string(op) + " of " + std::to_string(n) + " at " + std::to_string(pos);
}

// Closes the stream; runs before the file is put back.
class Stream {
public:
    Stream(const fs::path &path, ULONG mode) { rc_ = GsiOpenFile(path.c_str(), mode, &h_); }
    ~Stream() { Close(); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // Clears the handle, so the destructor does nothing after an explicit call. Call it directly
    // where the result matters, as the destructor drops it.
    APIRET Close() {
        const APIRET rc = h_ ? GsiClose(h_) : NO_ERROR;
        h_ = 0;
        return rc;
    }
    HGSI get() const { return h_; }
    APIRET opened() const { return rc_; }

private:
    HGSI h_ = 0;
    APIRET rc_ = NO_ERROR;
};

// One read through the stream, checked against the model and pread.
void CheckRead(HGSI stream, int fd, size_t n, Model &m, Findings &f) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[n ? n : 1]);  // exactly n: a write past it shows
    ULONG got = 0xDEADBEEF;
    const APIRET rc = GsiRead(stream, out.get(), static_cast<ULONG>(n), &got);
    // A read ends at the largest position whatever the file holds; m.pos never exceeds it, so the
    // subtraction cannot wrap.
    const uint64_t want = std::min<uint64_t>(n, kMaxPosition - m.pos);
    const uint64_t there = m.pos < m.size ? std::min<uint64_t>(want, m.size - m.pos) : 0;
    // A short read is EOF but still delivers bytes: 64 asked at 990 of 1000 must give 10 with
    // ERROR_HANDLE_EOF. A read of 0 bytes expects NO_ERROR even at the end.
    const APIRET expected = there < n ? ERROR_HANDLE_EOF : NO_ERROR;
    const std::string what = At("GsiRead", m.pos, n);
    if (rc != expected || got != there) {
        f.Add(what + ": " + Hex(rc) + " with " + std::to_string(got) + " bytes, expected " +
              Hex(expected) + " with " + std::to_string(there) + " (size " + std::to_string(m.size) + ")");
        return;
    }
    if (got) {
        std::unique_ptr<uint8_t[]> truth(new uint8_t[got]);
        // pread leaves the descriptor's own offset alone, and it sees written bytes only once the
        // stream has passed them to the file.
        const ssize_t r = pread(fd, truth.get(), got, static_cast<off_t>(m.pos));
        if (r != static_cast<ssize_t>(got)) {
            f.Add(what + ": pread gave " + std::to_string(r));
        } else if (std::memcmp(out.get(), truth.get(), got) != 0) {
            size_t i = 0;
            while (out[i] == truth[i]) ++i;
            f.Add(what + ": byte " + std::to_string(i) + " (offset " + std::to_string(m.pos + i) +
                  ") differs from the file");
        }
    }
    m.pos += got;
}

void CheckPos(HGSI stream, const Model &m, const char *after, Findings &f) {
    ULONG pos = 0xDEADBEEF;
    const APIRET rc = GsiQueryPos(stream, &pos);
    if (rc != NO_ERROR || pos != m.pos)
        f.Add(std::string("GsiQueryPos after ") + after + ": " + Hex(rc) + ", " +
              std::to_string(pos) + " where the model is at " + std::to_string(m.pos));
}

}  // namespace

// A folder that cannot be made is not reported here; it shows as a finding when a file cannot be
// created in it. Files already there are rebuilt, as the flags are cleared.
void SetFileStreamFolder(const fs::path &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    g_folder = folder;
    g_made.fill(false);
}

Findings ExerciseFileStream(std::span<const uint8_t> input) {
    Findings f;
    Reader r(input);
    // The top bit picks read-write, the rest the file: 0x85 is file 5, opened for writing too.
    const uint8_t first = r.Byte();
    const size_t which = (first & 0x7F) % kFiles.size();
    const bool readWrite = (first & 0x80) != 0;
    const FileLayout &layout = kFiles[which];
    if (!MakeFile(which)) {
        f.Add("cannot make the file " + FilePath(which).string());
        return f;
    }
    const int fd = open(FilePath(which).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        f.Add("cannot open the file " + FilePath(which).string());
        return f;
    }
    // What is changed and has to be put back: the ranges of patches and writes.
    std::vector<std::pair<uint64_t, uint64_t>> changed;
    auto dirty = [&](uint64_t from, uint64_t to) { changed.emplace_back(from, to); };

    // Patches go in before the stream opens, so it cannot have buffered older bytes. They are
    // clipped to the file's size, which the model can therefore take from the layout.
    const int patches = r.Byte() % 4;
    for (int i = 0; i < patches; ++i) {
        const uint64_t at = r.U32() % layout.size;
        const auto bytes = r.Bytes(r.Byte());
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), layout.size - at));
        if (n && pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n))
            dirty(at, at + n);
    }

    Model m;
    m.size = layout.size;
    {
        Stream stream(FilePath(which), readWrite ? GSI_OPEN_READWRITE : GSI_OPEN_READ);
        if (stream.opened() != NO_ERROR) {
            f.Add("GsiOpenFile: " + Hex(stream.opened()));
        } else {
            int largeReads = 0;
            // Stops at the first finding, because the model and the stream may no longer agree and
            // later mismatches would say nothing new.
            for (int op = 0; !r.done() && op < kMaxOperations && f.empty(); ++op) {
                const HGSI h = stream.get();
                switch (r.Byte() % 8) {
                case 0:
                case 1: CheckRead(h, fd, PickReadSize(r, largeReads), m, f); break;
                case 2:
                case 3: {  // a seek from the start, the position or the end
                    const ULONG method = r.Byte() % 3;
                    const uint64_t target = PickPosition(r, m);
                    const int64_t base = method == GSI_SEEK_BEGIN ? 0
                                         : method == GSI_SEEK_CURRENT ? static_cast<int64_t>(m.pos)
                                                                      : static_cast<int64_t>(m.size);
                    // The distance is 32 bits: what it does not reach is where the seek ends.
                    const auto offset = static_cast<LONG>(static_cast<int64_t>(target) - base);
                    // Worked out from the cut-down offset, not the target: 4294967295 from the
                    // start becomes an offset of -1, so the seek lands at -1 and
                    // ERROR_NEGATIVE_SEEK is expected.
                    const int64_t lands = base + offset;
                    ULONG now = 0xDEADBEEF;
                    const APIRET rc = GsiSetPos(h, offset, method, &now);
                    const APIRET expected = lands < 0 ? ERROR_NEGATIVE_SEEK
                                            : static_cast<uint64_t>(lands) > kMaxPosition
                                                ? ERROR_INVALID_PARAMETER
                                                : NO_ERROR;
                    if (m.size > kMaxPosition && method == GSI_SEEK_END) {
                        // The end of a file past 4 GiB has no 32-bit position: any refusal
                        // is right, a success must land at the largest one.
                        if (rc == NO_ERROR && now != kMaxPosition)
                            f.Add("GsiSetPos from the end of a file past 4 GiB landed at " +
                                  std::to_string(now));
                        if (rc == NO_ERROR) m.pos = now;
                        break;
                    }
                    if (rc != expected) {
                        f.Add("GsiSetPos(" + std::to_string(offset) + ", method " +
                              std::to_string(method) + ") from " + std::to_string(m.pos) + ": " +
                              Hex(rc) + ", expected " + Hex(expected));
                        break;
                    }
                    if (rc == NO_ERROR) {
                        m.pos = static_cast<uint64_t>(lands);
                        if (now != m.pos) f.Add("GsiSetPos reported " + std::to_string(now));
                    }
                    // Reached after an expected refusal as well, where it checks that the position
                    // has not moved.
                    CheckPos(h, m, "a seek", f);
                    break;
                }
                case 4: {
                    ULONG size = 0xDEADBEEF;
                    const APIRET rc = GsiQuerySize(h, &size);
                    if (m.size > kMaxPosition) {
                        if (rc == NO_ERROR && size != kMaxPosition)
                            f.Add("GsiQuerySize of a file of " + std::to_string(m.size) +
                                  " bytes: " + std::to_string(size));
                    } else if (rc != NO_ERROR || size != m.size) {
                        f.Add("GsiQuerySize: " + Hex(rc) + ", " + std::to_string(size) +
                              " where the model has " + std::to_string(m.size));
                    }
                    break;
                }
                case 5: CheckPos(h, m, "the operations", f); break;
                default: {  // a write (read-write streams; read-only ones refuse it)
                    size_t n = (r.Byte() & 1) ? r.Byte() : 65536 - 128 + r.Byte();
                    const uint8_t seed = r.Byte();
                    std::vector<uint8_t> data(n);
                    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(Mix(seed + i));
                    ULONG put = 0xDEADBEEF;
                    const APIRET rc = GsiWrite(h, data.data(), static_cast<ULONG>(n), &put);
                    const std::string what = At("GsiWrite", m.pos, n);
                    APIRET expected = NO_ERROR;
                    // The access check comes first, so a read-only stream must refuse even an
                    // empty write. Otherwise a write passing the largest position is refused
                    // whole: 10 bytes at 4294967290 would end at 4294967300.
                    if (!readWrite) expected = ERROR_ACCESS_DENIED;
                    else if (n && m.pos + n > kMaxPosition) expected = ERROR_INVALID_PARAMETER;
                    if (rc != expected) {
                        f.Add(what + ": " + Hex(rc) + ", expected " + Hex(expected));
                        break;
                    }
                    // The model stays as it was, so a later check can reveal a refused write that
                    // moved the position or grew the file.
                    if (rc != NO_ERROR) {
                        if (put != 0) f.Add(what + ": refused, but reports " + std::to_string(put) + " written");
                        break;
                    }
                    if (put != n) f.Add(what + ": reports " + std::to_string(put));
                    if (n) {
                        dirty(m.pos, m.pos + n);
                        // What a later read gets (GsiRead writes out the buffer first).
                        m.pos += n;
                        // A write inside the file leaves the size; one past the end grows it, and
                        // any gap lies beyond the original size, where the restore cuts it off.
                        m.size = std::max(m.size, m.pos);
                    }
                    break;
                }
                }
            }
            // Closing writes out what the stream holds: the file then has every write.
            const uint64_t closedSize = m.size;
            // Closed here rather than by the destructor, so its result is checked and fstat sees
            // the buffered writes.
            if (const APIRET rc = stream.Close())
                f.Add("GsiClose: " + Hex(rc));
            struct stat st {};
            if (f.empty() && (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != closedSize))
                f.Add("after the close the file has " + std::to_string(st.st_size) +
                      " bytes, the writes made " + std::to_string(closedSize));
        }
    }

    // Back to the file as it was made.
    bool restored = ftruncate(fd, static_cast<off_t>(layout.size)) == 0;
    // The order matters: the stream is closed, so nothing buffered can land later, and ftruncate
    // has removed any growth, leaving only ranges inside the original size to rewrite. Overlapping
    // ranges are just written twice.
    for (const auto &[from, to] : changed) restored = restored && WritePattern(fd, layout, from, to);
    close(fd);
    if (!restored) {
        // The next run that picks this file then makes it anew instead of starting from damaged
        // contents.
        g_made[which] = false;
        f.Add("cannot put the file back");
    }
    return f;
}

}  // namespace pxlfuzz
