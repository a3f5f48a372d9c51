// TEMPORARY: declarations of the kit's metadata helpers until they land (deleted then).
#pragma once
#include "handler_kit.h"
#include <memory>
#include <mutex>
#include <map>
namespace pxl::kit {
// Rounds to nearest, since 32767 is half the divisor: 128 gives 65407 / 65535 = 0, 129 gives 65662
// / 65535 = 1.
inline uint8_t To8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
// 257 repeats the byte in both halves (0x12 gives 0x1212, 255 gives 65535), so To8 restores it
// exactly.
inline uint16_t To16(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
bool AttachMeta(HBITMAP, std::string_view name, std::span<const uint8_t> bytes);
bool AttachOrientation(HBITMAP, uint32_t orientation);
bool AttachFrame(HBITMAP, const GPIFRAMEINFO &);
std::vector<uint8_t> QueryMeta(HBITMAP, std::string_view name);
uint32_t QueryOrientation(HBITMAP);
bool QueryFrame(HBITMAP, GPIFRAMEINFO *);
uint32_t ExifOrientation(std::span<const uint8_t> exif);
bool SetExifOrientation(std::span<uint8_t> exif, uint32_t orientation);
std::vector<uint8_t> ExifForSave(HBITMAP);
APIRET WriteBlobProp(PXLPARAM buffer, PXLPARAM size, std::span<const uint8_t> blob);
APIRET WriteFileInfo(PXLPARAM buffer, PXLPARAM size, const IFHFILEINFO &info);
template <typename State> class SaveSequences {
public:
    // Moves ownership out and erases the entry: a caller that fails just drops the state, one that
    // continues must Put it back.
    std::unique_ptr<State> Take(HGSI s) { std::lock_guard l(m_); auto it = map_.find(s); if (it == map_.end()) return nullptr; auto p = std::move(it->second); map_.erase(it); return p; }
    // An older state under the same handle is destroyed while the lock is held, so its destructor
    // must not call back here.
    void Put(HGSI s, std::unique_ptr<State> st) { std::lock_guard l(m_); map_[s] = std::move(st); }
private:
    std::mutex m_; std::map<HGSI, std::unique_ptr<State>> map_;
};
}
