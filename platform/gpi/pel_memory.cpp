#include "gpi/pel_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pxl::gpi {
namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_mapped{0};

constexpr size_t kHeapAlign = 64;  // a cache line: rows of SIMD decoders start aligned

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A mapping of `length` bytes whose start is a multiple of `align` (a power of two), or null.
uint8_t *MapAligned(size_t length, size_t align) {
    if (length > SIZE_MAX - align) return nullptr;
    const size_t total = length + align;
    void *raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto *base = static_cast<uint8_t *>(raw);
    const uintptr_t start = RoundUp(reinterpret_cast<uintptr_t>(base), align);
    auto *aligned = reinterpret_cast<uint8_t *>(start);
    // Give back the slack before and after the aligned range.
    if (aligned > base) munmap(base, size_t(aligned - base));
    const size_t tail = size_t(base + total - (aligned + length));
    if (tail != 0) munmap(aligned + length, tail);
    return aligned;
}

}  // namespace

PelMemory::~PelMemory() { Release(); }

PelMemory::PelMemory(PelMemory &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PelMemory &PelMemory::operator=(PelMemory &&other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void PelMemory::Release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_ != 0)
        munmap(data_, mapped_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

bool PelMemory::Allocate(size_t size, Fill fill) {
    Release();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) return false;
    if (size >= kMapThreshold) {
        // Whole huge pages, so that the last one can be huge too; below one huge page a plain
        // page-aligned mapping.
        const bool huge = size >= kHugePage;
        if (size > SIZE_MAX - kHugePage) return false;
        const size_t length = huge ? RoundUp(size, kHugePage) : RoundUp(size, 4096);
        uint8_t *p = MapAligned(length, huge ? kHugePage : 4096);
        if (p == nullptr) return false;
#ifdef MADV_HUGEPAGE
        // Advice only: a kernel without transparent huge pages keeps 4 KiB pages.
        if (huge) madvise(p, length, MADV_HUGEPAGE);
#endif
        g_mapped.fetch_add(1, std::memory_order_relaxed);
        data_ = p;
        size_ = size;
        mapped_ = length;
        return true;
    }
    void *p = std::aligned_alloc(kHeapAlign, RoundUp(size, kHeapAlign));
    if (p == nullptr) return false;
    if (fill == Fill::kZero) std::memset(p, 0, size);
    data_ = static_cast<uint8_t *>(p);
    size_ = size;
    return true;
}

PelMemoryStats QueryPelMemoryStats() {
    return {g_allocations.load(std::memory_order_relaxed), g_mapped.load(std::memory_order_relaxed)};
}

}  // namespace pxl::gpi
