/*
 * Compares the extents an ELF file claims with its real size, in two stages: the program header
 * table must end within the file, and only then is it read and the file range of each loadable
 * segment tested. Only a proven overrun gives false; a failed open or read gives true.
 */
#include "modules/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pxl::os2 {

namespace {

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool ReadAt(int fd, void *buffer, size_t size, off_t offset) {
    auto *out = static_cast<char *>(buffer);
    while (size > 0) {
        // pread may deliver less than asked, hence the loop; 0 means the end of the file came
        // first.
        const ssize_t n = pread(fd, out, size, offset);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool SegmentsWithinFile(const std::string &path, std::string &why) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // never waits on a FIFO
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const auto fileSize = static_cast<uint64_t>(st.st_size);

    ElfW(Ehdr) header;
    if (!ReadAt(fd.get(), &header, sizeof header, 0)) return true;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)))
        return true;

    // With e_phoff 64 and three entries of 56 bytes the table ends at 232, so a 200-byte file is
    // refused.
    const uint64_t tableEnd = uint64_t{header.e_phoff} + uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (tableEnd > fileSize) {
        why = "the file ends inside its program headers";
        return false;
    }
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (!segments.empty() &&
        !ReadAt(fd.get(), segments.data(), segments.size() * sizeof(ElfW(Phdr)),
                static_cast<off_t>(header.e_phoff)))
        return true;
    for (const ElfW(Phdr) &s : segments) {
        if (s.p_type != PT_LOAD) continue;
        // Counts p_filesz, not p_memsz: the memory beyond it is zero-filled and needs no file
        // bytes. Offset 4096 plus 1280 ends at 5376, too far for a 5000-byte file. A sum below
        // p_offset has wrapped around.
        const uint64_t end = uint64_t{s.p_offset} + s.p_filesz;
        if (end < s.p_offset || end > fileSize) {
            why = "the file ends before its loadable segments do";
            return false;
        }
    }
    return true;
}

}  // namespace pxl::os2
