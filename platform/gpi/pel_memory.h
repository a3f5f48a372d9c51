// Memory of a bitmap's pels: the hot path of every image load.
//
// Large blocks (kMapThreshold and up) are anonymous mappings, which the kernel hands out as
// zero pages without any clearing on our side; blocks of a huge page or more are aligned to
// 2 MiB and advised MADV_HUGEPAGE, so a fresh 36 MB bitmap takes a few hundred page faults
// instead of thousands. Small blocks come from aligned_alloc and are cleared only on request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxl::gpi {

class PelMemory {
public:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kMapThreshold = size_t{1} << 20;

    enum class Fill { kUndefined, kZero };

    PelMemory() = default;
    ~PelMemory();
    PelMemory(PelMemory &&other) noexcept;
    PelMemory &operator=(PelMemory &&other) noexcept;
    PelMemory(const PelMemory &) = delete;
    PelMemory &operator=(const PelMemory &) = delete;

    // False when the memory cannot be had; `size` must be at least 1.
    bool Allocate(size_t size, Fill fill);

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    // True when the block is known to be all zero bytes from the start (a fresh mapping).
    bool StartsZeroed() const { return mapped_ != 0; }

private:
    void Release() noexcept;

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // length of the mapping, 0 for a heap block
};

// Process-wide counts of the allocations above, for the tests' seam.
struct PelMemoryStats {
    uint64_t allocations;  // successful and failed attempts
    uint64_t mapped;       // blocks served by a mapping
};
PelMemoryStats QueryPelMemoryStats();

}  // namespace pxl::gpi
