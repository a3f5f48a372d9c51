// Files appear whole or not at all: the bytes go to a temporary file created (O_EXCL, no link
// followed) in the target's directory and written through its descriptor, which is renamed into
// place only while its name still holds the file written. Without `replace` the rename refuses
// an existing target (renameat2 RENAME_NOREPLACE, or a hard link where that is missing).
#include "library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace pxlpy {

namespace {

// Converts an image file into another format and puts the result in place in one step. ConvertFile
// loads the input, encodes it into a memory stream and hands the finished bytes to PublishFile, so
// a failed load or save never touches the disk. PublishFile drives one TempFile through
// construction, Write and Publish in that order, checking error() first because the constructor
// reports failure there. Errors travel as errno values until CodeOfErrno turns them into API
// codes.
class TempFile {
public:
    TempFile(const fs::path &target) : target_(target.filename().string()) {
        const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
        // Later calls name files relative to this descriptor, so they stay in the same directory
        // even if its path is renamed meanwhile.
        dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) {
            error_ = errno;
            return;
        }
        thread_local std::minstd_rand rng(std::random_device{}());
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = "." + target_ + ".pxl-" + std::to_string(rng());
            // The umask applies to 0666, as to every data file the system creates.
            fd_ = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0666);
            // Only a name already taken is worth another random number; other errors end the loop
            // at once.
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) error_ = errno;
    }
    ~TempFile() {
        // An open descriptor here means Publish did not finish, so the temporary name is removed.
        if (fd_ >= 0) {
            ::unlinkat(dirFd_, name_.c_str(), 0);
            ::close(fd_);
        }
        if (dirFd_ >= 0) ::close(dirFd_);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int error() const { return error_; }

    int Write(std::span<const std::byte> bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            // A write of nothing would repeat this loop forever, so it counts as an I/O error.
            if (n == 0) return EIO;
            // Short writes go on where they stopped: after 4096 of 10000 bytes the next call
            // starts at 4096.
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    int Publish(bool replace) {
        struct stat mine {}, entry {};
        if (::fstat(fd_, &mine) != 0) return errno;
        if (::fstatat(dirFd_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (entry.st_dev != mine.st_dev || entry.st_ino != mine.st_ino) return EPERM;
        int rc = ::renameat2(dirFd_, name_.c_str(), dirFd_, target_.c_str(),
                             replace ? 0 : RENAME_NOREPLACE) == 0 ? 0 : errno;
        // Some file systems or kernels lack the no-replace flag. A hard link fails with EEXIST
        // just the same, but leaves the temporary name behind, which then has to go.
        if (!replace && (rc == EINVAL || rc == ENOSYS)) {
            rc = ::linkat(dirFd_, name_.c_str(), dirFd_, target_.c_str(), 0) == 0 ? 0 : errno;
            if (rc == 0) ::unlinkat(dirFd_, name_.c_str(), 0);
        }
        if (rc != 0) return rc;
        const int closed = ::close(fd_) == 0 ? 0 : errno;
        // Cleared even when close fails, so the destructor neither closes twice nor unlinks a name
        // that has moved.
        fd_ = -1;
        return closed;
    }

private:
    std::string target_;
    std::string name_;
    int dirFd_ = -1;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

APIRET CodeOfErrno(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: case EFBIG: case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
    }
}

int PublishFile(const std::string &path, std::span<const std::byte> bytes, bool replace) {
    TempFile tmp{fs::path(path)};
    if (tmp.error()) return tmp.error();
    if (const int err = tmp.Write(bytes)) return err;
    return tmp.Publish(replace);
}

ConvertOutcome ConvertFile(const ConvertJob &job) {
    ConvertOutcome o;
    std::error_code ec;
    // An early check that saves the decoding work. The binding one is the rename, since the output
    // can appear in between; an error from exists counts as absent.
    if (!job.force && fs::exists(job.output, ec)) {
        if (job.skipExisting) {
            o.status = ConvertOutcome::kSkipped;
            return o;
        }
        o.code = ERROR_FILE_EXISTS;
        o.message = "the output exists; force replaces it";
        return o;
    }
    try {
        pxl::Stream in = pxl::Stream::open(job.input);
        pxl::Image img = pxl::load(in, job.load, job.input);
        in.close();
        o.loader = img.handlerId;
        pxl::Stream out = pxl::Stream::growable(job.output.c_str());
        pxl::save(out, img.bitmap, job.saver, job.save, job.output);
        // Only the encoded bytes are needed from here on, so the decoded image is dropped before
        // the disk write. The handler id was copied out above.
        img = pxl::Image{};
        const int err = PublishFile(job.output, out.contents(), job.force);
        if (err == EEXIST && job.skipExisting) {
            o.status = ConvertOutcome::kSkipped;  // made meanwhile by another process
            return o;
        }
        if (err == EEXIST) {
            o.code = ERROR_FILE_EXISTS;
            o.message = "the output exists; force replaces it";
            return o;
        }
        if (err != 0) {
            o.code = CodeOfErrno(err);
            o.message = std::strerror(err);
            return o;
        }
        o.bytes = out.contents().size();
        o.status = ConvertOutcome::kOk;
    } catch (const pxl::Error &e) {
        o.code = e.code();
    } catch (const std::bad_alloc &) {
        o.code = PXL_ERR_NO_MEMORY;
    }
    return o;
}

}  // namespace pxlpy
