// pxl._pxl: the native half of the Python package. Every call into the library runs with the
// GIL released and the registry lock held (shared for image calls, exclusive for install and
// removal); the package's Python half (pxl/__init__.py) gives the public names.
#include "library.h"

#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace py = pybind11;
using namespace pxlpy;

namespace {

using SharedLock = std::shared_lock<std::shared_mutex>;
using ExclusiveLock = std::unique_lock<std::shared_mutex>;

// Where an image came from, kept so that other frames and the frame count can be read later.
struct Source {
    std::string path;  // a file, or empty for bytes
    py::bytes bytes;   // the whole file (immutable, so readable without the GIL)
    std::string name;  // what the detection takes the extension from
    // Points into `bytes`, so it is valid only while this Source holds that object; empty when
    // `path` is set.
    std::span<const std::byte> data;

    // Each call opens a stream of its own. It touches no Python object, which lets callers run it
    // with the GIL released.
    pxl::Stream Open() const {
        if (!path.empty()) return pxl::Stream::open(path);
        return pxl::Stream::memory(data, name.empty() ? nullptr : name.c_str());
    }
    std::string Context() const { return !path.empty() ? path : name.empty() ? "<bytes>" : name; }
};

std::shared_ptr<Source> PathSource(std::string path) {
    auto s = std::make_shared<Source>();
    s->path = std::move(path);
    return s;
}

// Shares the caller's bytes object instead of copying it: the reference in the Source keeps the
// buffer behind `data` alive. That reference is dropped with the Source, so the last shared_ptr to
// one must go while the GIL is held.
std::shared_ptr<Source> BytesSource(py::bytes bytes, std::string name) {
    auto s = std::make_shared<Source>();
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    s->bytes = std::move(bytes);
    s->name = std::move(name);
    s->data = {reinterpret_cast<const std::byte *>(data), static_cast<size_t>(size)};
    return s;
}

// One decoded frame as Python sees it. The remembered source, handler and depth let further frames
// be loaded later in the same way; images built from arrays have no source and handler id 0.
struct Image {
    pxl::Bitmap bitmap;
    USHORT handlerId = 0;
    USHORT index = 0;
    // The depth asked for at load, which _frame passes again; _convert sets it to its new depth.
    USHORT wantBits = 0;
    std::shared_ptr<Source> source;  // null for images made from arrays
    std::optional<ULONG> frames;
    py::object exported;  // the array the buffer protocol shows when no view of the pels fits
};

// Depths 1, 4 and 8 share one name because each stores palette indices; a depth not listed gives
// an empty string, not an error.
std::string ModeOf(USHORT bits) {
    switch (bits) {
    case 1: case 4: case 8: return "P";
    case 24: return "RGB";
    case 32: return "RGBA";
    case 48: return "RGB16";
    case 64: return "RGBA16";
    default: return "";
    }
}

// Call with the GIL held, as it is released here. The name is copied under the lock, since
// FindHandler's pointer may not outlive a registry change; an id no longer registered gives an
// empty string.
std::string HandlerName(USHORT id) {
    py::gil_scoped_release nogil;
    SharedLock lock(RegistryLock());
    const pxl::Handler *h = FindHandler(id);
    return h ? h->name : std::string();
}

// Decodes one frame into a new Image. The open functions pass handler 0, which names none; _frame
// passes the id kept from the earlier load, so that further frames are asked of the same handler.
std::unique_ptr<Image> Load(std::shared_ptr<Source> src, USHORT index, USHORT bits, USHORT handler) {
    auto img = std::make_unique<Image>();
    {
        // The order of these two matters: destruction runs backwards, so the registry lock is
        // dropped before the GIL is taken back, and the thread never waits for the GIL while
        // holding the lock.
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        pxl::Stream s = src->Open();
        pxl::LoadOptions o;
        o.index = index;
        o.bitCount = bits;
        o.handlerId = handler;
        pxl::Image loaded = pxl::load(s, o, src->Context());
        img->bitmap = std::move(loaded.bitmap);
        img->handlerId = loaded.handlerId;
    }
    img->index = index;
    img->wantBits = bits;
    img->source = std::move(src);
    return img;
}

// ---- Arrays ---------------------------------------------------------------------------------

// A read-only array over the bitmap's own pels, top-down by a negative row stride, when the
// wanted channel order is a stride away from the stored one; else none.
std::optional<py::array> ViewArray(const PelView &v, bool rgb, py::handle owner) {
    const size_t channels = ArrayChannels(v.bits);
    const ssize_t sample = v.bits >= 48 ? 2 : 1;
    // One stride per axis can reverse B,G,R into R,G,B but cannot turn B,G,R,A into R,G,B,A, so 32
    // and 64 bits fit only in stored order. Depths 1 and 4 pack several pels into a byte and never
    // fit.
    const bool fits = v.bits == 8 || v.bits == 24 || v.bits == 48 || (!rgb && (v.bits == 32 || v.bits == 64));
    if (!fits) return std::nullopt;
    // The top row is stored last. With 24 bits, height 2 and rowBytes 12, the start is data + 12
    // and the strides are -12 and 3; for R,G,B the start moves to data + 14 with a last stride of
    // -1, so bytes 14, 13, 12 form the first pel.
    uint8_t *first = v.data + size_t(v.height - 1) * v.rowBytes;
    std::vector<ssize_t> shape{ssize_t(v.height), ssize_t(v.width)};
    std::vector<ssize_t> strides{-ssize_t(v.rowBytes), ssize_t(channels) * sample};
    if (channels > 1) {
        shape.push_back(ssize_t(channels));
        if (rgb) {  // R,G,B read backwards from the third sample of each pel
            first += 2 * sample;
            strides.push_back(-sample);
        } else {
            strides.push_back(sample);
        }
    }
    py::dtype dt = sample == 2 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    // Naming an owner makes numpy borrow the memory instead of copying it, and the array then
    // keeps the Python Image, and with it the pels, alive.
    py::array a(dt, shape, strides, first, owner);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The array is made while the GIL is held and only the copying runs without it. Palette images get
// no channel axis, so their array has two dimensions.
py::array CopyArray(const PelView &v, bool rgb) {
    const size_t channels = ArrayChannels(v.bits);
    std::vector<ssize_t> shape{ssize_t(v.height), ssize_t(v.width)};
    if (channels > 1) shape.push_back(ssize_t(channels));
    py::dtype dt = v.bits >= 48 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    py::array a(dt, shape);
    std::span<uint8_t> out(static_cast<uint8_t *>(a.mutable_data()), static_cast<size_t>(a.nbytes()));
    py::gil_scoped_release nogil;
    CopyTopDown(v, rgb, out);
    return a;
}

// With `copy` false a view is given only where one fits, else a copy all the same: a 32-bit image
// gives a view for BGR and a copy for RGB. Views are read-only.
py::array ToNumpy(py::object self, bool copy, const std::string &order) {
    if (order != "RGB" && order != "BGR") throw py::value_error("order is 'RGB' or 'BGR'");
    Image &img = self.cast<Image &>();
    const PelView v = ViewOf(img.bitmap);
    if (!copy)
        if (auto view = ViewArray(v, order == "RGB", self)) return *view;
    return CopyArray(v, order == "RGB");
}

// Backs the buffer protocol, in R,G,B order and read-only. The consumer gets a bare pointer, so
// the memory must belong to the Image: either the pels themselves or the array kept in `exported`.
py::buffer_info BufferOf(Image &img) {
    // The Python object of this image (registered, so found rather than made).
    py::object self = py::cast(&img, py::return_value_policy::reference);
    const PelView v = ViewOf(img.bitmap);
    py::array a;
    if (auto view = ViewArray(v, true, self)) {
        a = *view;
    } else {
        if (!img.exported) img.exported = CopyArray(v, true);
        a = img.exported.cast<py::array>();
    }
    std::vector<ssize_t> shape(a.shape(), a.shape() + a.ndim());
    std::vector<ssize_t> strides(a.strides(), a.strides() + a.ndim());
    const bool deep = v.bits >= 48;
    return py::buffer_info(const_cast<void *>(a.data()), deep ? 2 : 1,
                           deep ? py::format_descriptor<uint16_t>::format() : py::format_descriptor<uint8_t>::format(),
                           a.ndim(), shape, strides, /*readonly=*/true);
}

// The pels are passed on as one block of bytes, so the elements must lie in row order; a
// transposed array, for example, is refused instead of being read in the wrong order.
std::unique_ptr<Image> FromPixels(py::array pels, USHORT bits, bool rgb, py::bytes palette) {
    if (!(pels.flags() & py::array::c_style)) throw py::value_error("the array must be C-contiguous");
    if (pels.ndim() < 2) throw py::value_error("the array needs rows and columns");
    const auto h = pels.shape(0), w = pels.shape(1);
    if (h <= 0 || w <= 0 || h > 0x7FFFFFFF || w > 0x7FFFFFFF) throw py::value_error("empty or huge array");
    const std::string pal = palette;
    std::span<const uint8_t> bytes(static_cast<const uint8_t *>(pels.data()), static_cast<size_t>(pels.nbytes()));
    auto img = std::make_unique<Image>();
    py::gil_scoped_release nogil;
    img->bitmap = BitmapFromTopDown(uint32_t(w), uint32_t(h), bits, rgb, bytes,
                                    {reinterpret_cast<const uint8_t *>(pal.data()), pal.size()});
    return img;
}

// ---- Metadata ---------------------------------------------------------------------------------

py::dict Metadata(const Image &img) {
    py::dict out;
    // Blobs are gathered as plain C++ data with the GIL released and turned into Python objects
    // only once it is held again.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> blobs;
    {
        py::gil_scoped_release nogil;
        CHAR name[GPI_META_MAX_NAME] = {};
        // Goes by rising index until the call returns zero. Each entry is queried twice, first
        // without a buffer for its size, then for its bytes; if the two sizes differ, the entry is
        // left out.
        for (ULONG i = 0; GpiEnumBitmapMeta(img.bitmap.get(), i, name, sizeof name); ++i) {
            const LONG size = GpiQueryBitmapMeta(img.bitmap.get(), name, nullptr, 0);
            if (size <= 0) continue;
            std::vector<uint8_t> blob(static_cast<size_t>(size));
            const LONG got = GpiQueryBitmapMeta(img.bitmap.get(), name, blob.data(), blob.size());
            if (got != size) continue;
            blobs.emplace_back(name, std::move(blob));
        }
    }
    for (auto &[name, blob] : blobs) {
        // Known names get a decoded value only when the blob's size suits them; otherwise the
        // entry falls through to raw bytes, so an odd one still shows.
        if (name == GPI_META_ORIENTATION && blob.size() == 1) {
            out[py::str(name)] = int(blob[0]);
        } else if (name == GPI_META_FRAME && blob.size() >= sizeof(GPIFRAMEINFO)) {
            GPIFRAMEINFO f{};
            std::memcpy(&f, blob.data(), sizeof f);
            py::dict frame;
            frame["delay_ms"] = f.ulDelayMs;
            frame["disposal"] = f.usDisposal;
            frame["loop_count"] = f.ulLoopCount;
            out[py::str(name)] = frame;
        } else {
            out[py::str(name)] = py::bytes(reinterpret_cast<const char *>(blob.data()), blob.size());
        }
    }
    return out;
}

void SetMeta(Image &img, const std::string &name, py::bytes value) {
    const std::string v = value;
    if (!GpiSetBitmapMeta(img.bitmap.get(), name.c_str(), reinterpret_cast<const BYTE *>(v.data()),
                          static_cast<ULONG>(v.size())))
        throw pxl::Error(ERROR_INVALID_PARAMETER, "metadata " + name);
}

// ---- Registry ---------------------------------------------------------------------------------

py::dict HandlerDict(const pxl::Handler &h) {
    py::dict d;
    d["id"] = h.id;
    d["name"] = h.name;
    d["flags"] = h.flags;
    d["signature"] = py::bytes(reinterpret_cast<const char *>(h.signature.data()), h.signature.size());
    d["flavors"] = h.flavors;
    d["extensions"] = h.extensions;
    d["library_missing"] = h.libraryMissing();
    return d;
}

// Builds the Python objects from a copy, since a registry change may rebuild the cached list as
// soon as the lock is dropped.
py::list HandlerList() {
    std::vector<pxl::Handler> copy;
    {
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        copy = Handlers();
    }
    py::list out;
    for (const pxl::Handler &h : copy) out.append(HandlerDict(h));
    return out;
}

py::list LibraryList() {
    std::vector<pxl::Library> libs;
    {
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        libs = pxl::libraries();
    }
    py::list out;
    for (const pxl::Library &l : libs) {
        py::dict d;
        d["number"] = l.number;
        d["path"] = l.path;
        d["first_handler_id"] = l.firstHandlerId;
        d["handler_count"] = l.handlerCount;
        d["missing"] = l.missing;
        out.append(d);
    }
    return out;
}

// Runs one registry change under the exclusive lock, so it waits for running image calls to finish
// and holds off new ones. `change` runs without the GIL and must not touch Python objects. An
// error from it reaches the caller after the cached list has been re-read.
template <typename Change>
void ChangeRegistry(Change change) {
    py::gil_scoped_release nogil;
    ExclusiveLock lock(RegistryLock());
    try {
        change();
    } catch (...) {
        RefreshHandlers();  // a failed change may still have rebuilt the list
        throw;
    }
    RefreshHandlers();
}

// The folder of the handler libraries installed with this library: lib/pxl/handlers beside
// libpxlmain.so, in a build tree and an installed one alike.
std::string HandlerDir() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&PxlLoadImage), &info) || !info.dli_fname) return {};
    // Symbolic links are resolved first, so the folder is taken beside the real file:
    // /opt/a/lib/libpxlmain.so gives /opt/a/lib/pxl/handlers. Whether that folder exists is not
    // checked.
    const std::filesystem::path lib = std::filesystem::weakly_canonical(info.dli_fname);
    return (lib.parent_path() / "pxl" / "handlers").string();
}

// ---- Information without decoding ----------------------------------------------------------

// The handler the detection takes first for this stream: the first whose signature the leading
// bytes match, else the first whose extensions hold the name's. Declines are not seen here.
const pxl::Handler *GuessHandler(pxl::Stream &s, const std::string &name) {
    std::byte head[PXL_SIGNATURE_SIZE] = {};
    const ULONG pos = s.position();
    const size_t got = s.read(head);
    s.seek(static_cast<LONG>(pos));
    // A signature longer than the bytes read is passed over, so a short file cannot match through
    // the zeros that fill the rest of `head`.
    for (const pxl::Handler &h : Handlers())
        if (!h.signature.empty() && h.signature.size() <= got &&
            std::memcmp(h.signature.data(), head, h.signature.size()) == 0)
            return &h;
    // Only a dot in the last path part counts: "scan.tar.gz" gives "gz", while "photos.d/scan" has
    // a slash after its last dot and gives null.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return nullptr;
    const std::string ext = name.substr(dot + 1);
    for (const pxl::Handler &h : Handlers())
        if (h.hasExtension(ext)) return &h;
    return nullptr;
}

// What the library answers is put into locals under the lock, because the pointer from
// GuessHandler is good only while it is held; the dictionary is built afterwards with the GIL. A
// property the handler does not answer shows as None.
py::dict Info(const Source &src, USHORT index) {
    BITMAPINFOHEADER2 h{};
    std::string handler;
    USHORT handlerId = 0;
    std::optional<ULONG> frames;
    std::optional<IFHFILEINFO> file;
    {
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        pxl::Stream s = src.Open();
        h = pxl::info(s, index, src.Context());
        if (const pxl::Handler *found = GuessHandler(s, src.path.empty() ? src.name : src.path)) {
            handler = found->name;
            handlerId = found->id;
            ULONG n = 0;
            if (PxlQueryImageProp(s.get(), found->id, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(&n),
                                  sizeof n) == NO_ERROR)
                frames = n;
            IFHFILEINFO fi{};
            fi.cbFix = sizeof fi;
            if (PxlQueryImageProp(s.get(), found->id, IFH_PROP_FILE_INFO, reinterpret_cast<PXLPARAM>(&fi),
                                  sizeof fi) == NO_ERROR)
                file = fi;
        }
    }
    py::dict d;
    d["width"] = h.cx;
    d["height"] = h.cy;
    d["bits"] = h.cBitCount;
    d["mode"] = ModeOf(h.cBitCount);
    d["handler"] = handler.empty() ? py::object(py::none()) : py::object(py::str(handler));
    d["handler_id"] = handlerId;
    d["n_frames"] = frames ? py::object(py::int_(*frames)) : py::object(py::none());
    if (file) {
        py::dict f;
        f["bits_per_sample"] = file->ulBitsPerSample;
        f["samples"] = file->ulSamples;
        f["color_space"] = file->ulColorSpace;
        f["sample_format"] = file->ulSampleFormat;
        f["alpha"] = file->fAlpha != 0;
        f["images"] = file->ulImages;
        // The length is bounded by the field, so a text that fills it without a terminator is not
        // read past its end.
        f["compression"] = std::string(file->szCompression, strnlen(file->szCompression, sizeof file->szCompression));
        d["file"] = f;
    } else {
        d["file"] = py::none();
    }
    return d;
}

// ---- Saving and conversion --------------------------------------------------------------------

py::bytes SaveBytes(const Image &img, USHORT handler, USHORT p1, ULONG p2, const std::string &name) {
    // Filled while the stream still lives; the Python object is made after the block because that
    // needs the GIL.
    std::string out;
    {
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        pxl::Stream s = pxl::Stream::growable(name.empty() ? nullptr : name.c_str());
        pxl::save(s, img.bitmap, handler, {p1, p2}, name.empty() ? "save" : name);
        const auto bytes = s.contents();
        out.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    return py::bytes(out);
}

// Encodes wholly in memory and only then publishes, so a failed encoding leaves the target file
// untouched. A failed write is reported with both the platform's code and the errno text.
void SaveFile(const Image &img, const std::string &path, USHORT handler, USHORT p1, ULONG p2, bool replace) {
    py::gil_scoped_release nogil;
    SharedLock lock(RegistryLock());
    pxl::Stream s = pxl::Stream::growable(path.c_str());
    pxl::save(s, img.bitmap, handler, {p1, p2}, path);
    if (const int err = PublishFile(path, s.contents(), replace))
        throw pxl::Error(CodeOfErrno(err), path + ": " + std::strerror(err));
}

// Converts inputs[i] to outputs[i] on `threads` threads; one (status, code, message, bytes,
// loader) tuple a file, status "ok", "skipped" or "failed".
py::list ConvertFiles(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                      USHORT saver, USHORT p1, ULONG p2, USHORT index, bool force, bool skipExisting,
                      unsigned threads) {
    if (inputs.size() != outputs.size()) throw py::value_error("as many outputs as inputs");
    // One slot a file, sized beforehand: the threads write to different elements and the vector
    // never grows, so no lock is needed and results keep the input order.
    std::vector<ConvertOutcome> outcomes(inputs.size());
    {
        py::gil_scoped_release nogil;
        // Held by this thread on behalf of the workers, which take no lock themselves; it is
        // released only after they are joined, so a registry change waits for the whole batch.
        SharedLock lock(RegistryLock());
        std::atomic<size_t> next{0};
        auto work = [&] {
            // fetch_add hands each index to one thread only, and a thread that finishes early
            // takes the next file.
            for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
                ConvertJob job{inputs[i], outputs[i], saver, {p1, p2}, {}, force, skipExisting};
                job.load.index = index;
                outcomes[i] = ConvertFile(job);
            }
        };
        // At least one thread and at most one a file: 0 asked gives 1, 8 asked for 3 files gives
        // 3. The calling thread does its share too, so the pool loop counts from 1.
        threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(inputs.size(), 1)));
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto &t : pool) t.join();
    }
    py::list out;
    for (const ConvertOutcome &o : outcomes) {
        const char *status = o.status == ConvertOutcome::kOk ? "ok" : o.status == ConvertOutcome::kSkipped ? "skipped" : "failed";
        out.append(py::make_tuple(status, o.code, o.message, o.bytes, o.loader));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_pxl, m) {
    m.doc() = "native half of the pxl package";

    // Turns pxl::Error into the exception that from_code in pxl._errors builds. Any other
    // exception leaves the lambda, and pybind11 offers it to the next translator. The Python
    // module is imported only when an error is translated, so it is not needed while this one
    // loads.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const pxl::Error &e) {
            py::object exc = py::module_::import("pxl._errors").attr("from_code")(e.code(), std::string(e.text()), e.context());
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        }
    });

    // pybind11 looks numpy's C interface up once, in a function-local static: the first
    // thread to make an array would hold that initialisation while importing numpy, and a
    // second thread would wait for it holding the GIL. Done here, under the import. Without
    // numpy the package still opens, saves and converts; only the array calls need it.
    try {
        py::array_t<uint8_t> warm(1);
    } catch (const py::error_already_set &) {
    }

    {
        // The cached handler list has to be filled before the functions bound below search it, and
        // RefreshHandlers asks for the exclusive lock.
        py::gil_scoped_release nogil;
        ExclusiveLock lock(RegistryLock());
        RefreshHandlers();
    }

    py::class_<Image>(m, "Image", py::buffer_protocol())
        .def_property_readonly("width", [](const Image &i) { return i.bitmap.width(); })
        .def_property_readonly("height", [](const Image &i) { return i.bitmap.height(); })
        .def_property_readonly("bits", [](const Image &i) { return i.bitmap.bitCount(); })
        .def_property_readonly("mode", [](const Image &i) { return ModeOf(i.bitmap.bitCount()); })
        .def_property_readonly("handler_id", [](const Image &i) { return i.handlerId; })
        .def_property_readonly("handler", [](const Image &i) -> py::object {
            if (!i.handlerId) return py::none();
            return py::str(HandlerName(i.handlerId));
        })
        .def_property_readonly("index", [](const Image &i) { return i.index; })
        .def_property_readonly("palette", [](const Image &i) -> py::object {
            if (i.bitmap.bitCount() > 8) return py::none();
            // The table has room for 256 entries, so the returned count is capped at that before
            // the entries are read.
            RGB2 table[256];
            const LONG n = GpiQueryBitmapColors(i.bitmap.get(), table, 256);
            if (n < 0) throw pxl::Error(PXL_ERR_BITMAP, "colour table");
            py::list out;
            for (LONG k = 0; k < std::min<LONG>(n, 256); ++k)
                out.append(py::make_tuple(table[k].bRed, table[k].bGreen, table[k].bBlue));
            return out;
        })
        .def_property_readonly("n_frames", [](Image &i) -> ULONG {
            // An image without a source or handler counts as one frame. Otherwise the count is
            // kept after the query; a failed query or a count of 0 is stored as 1 and not asked
            // again.
            if (!i.source || !i.handlerId) return 1;
            if (!i.frames) {
                ULONG n = 0;
                APIRET rc = 0;
                {
                    py::gil_scoped_release nogil;
                    SharedLock lock(RegistryLock());
                    pxl::Stream s = i.source->Open();
                    rc = PxlQueryImageProp(s.get(), i.handlerId, IFH_PROP_IMAGE_COUNT,
                                           reinterpret_cast<PXLPARAM>(&n), sizeof n);
                }
                i.frames = rc == NO_ERROR && n > 0 ? n : 1;  // stored under the GIL
            }
            return *i.frames;
        })
        .def_property_readonly("metadata", &Metadata)
        .def("_set_meta", &SetMeta)
        .def("_frame", [](const Image &i, USHORT index) {
            if (!i.source) throw py::value_error("an image made from an array has one frame");
            return Load(i.source, index, i.wantBits, i.handlerId);
        })
        .def("to_numpy", &ToNumpy, py::arg("copy") = false, py::arg("order") = "RGB")
        .def("_stored", [](py::object self) {
            // The stored pels as rows of bytes, bottom-up, with the padding (a view).
            Image &img = self.cast<Image &>();
            const PelView v = ViewOf(img.bitmap);
            // The row length is rowBytes, not the width: a 24-bit image 3 pels wide with 12-byte
            // rows shows rows of 12, the last 3 bytes being padding.
            py::array a(py::dtype::of<uint8_t>(), std::vector<ssize_t>{ssize_t(v.height), ssize_t(v.rowBytes)},
                        std::vector<ssize_t>{ssize_t(v.rowBytes), 1}, v.data, self);
            a.attr("setflags")(py::arg("write") = false);
            return a;
        })
        .def("_convert", [](const Image &i, USHORT bits) {
            auto out = std::make_unique<Image>();
            {
                py::gil_scoped_release nogil;
                const BITMAPINFOHEADER2 want = pxl::makeHeader(i.bitmap.width(), i.bitmap.height(), bits);
                const HBITMAP copy = PxlCopyBitmap(i.bitmap.get(), &want, PXL_COPY_CONVERT);
                if (copy == 0) throw pxl::Error(PXL_ERR_BITMAP, "convert bitmap");
                out->bitmap = pxl::Bitmap(copy);
            }
            out->handlerId = i.handlerId;
            out->index = i.index;
            // Sharing the source lets _frame and n_frames work on the converted image too; with
            // wantBits set below, an image converted to 24 bits loads its other frames in 24 bits.
            out->source = i.source;
            out->wantBits = bits;
            return out;
        })
        .def("_save_bytes", &SaveBytes)
        .def("_save_file", &SaveFile)
        .def_buffer(&BufferOf);

    m.def("_open_path", [](std::string path, USHORT index, USHORT bits) {
        return Load(PathSource(std::move(path)), index, bits, 0);
    });
    m.def("_open_bytes", [](py::bytes data, std::string name, USHORT index, USHORT bits) {
        return Load(BytesSource(std::move(data), std::move(name)), index, bits, 0);
    });
    m.def("_info_path", [](std::string path, USHORT index) { return Info(*PathSource(std::move(path)), index); });
    m.def("_info_bytes", [](py::bytes data, std::string name, USHORT index) {
        return Info(*BytesSource(std::move(data), std::move(name)), index);
    });
    m.def("_from_pixels", &FromPixels);
    m.def("_handlers", &HandlerList);
    m.def("_libraries", &LibraryList);
    m.def("_install", [](std::string path, std::optional<std::string> into) {
        // Capturing by reference holds because ChangeRegistry runs the change before it returns.
        // Without `into`, the one-argument install is called.
        ChangeRegistry([&] { into ? pxl::install(path, *into) : pxl::install(path); });
    });
    m.def("_remove_key", [](std::string key) { ChangeRegistry([&] { pxl::uninstall(key); }); });
    m.def("_remove_number", [](USHORT number) { ChangeRegistry([&] { pxl::uninstall(number); }); });
    m.def("_save_options", [](USHORT handler) {
        py::gil_scoped_release nogil;
        SharedLock lock(RegistryLock());
        // The result is a C++ string, which pybind11 turns into Python text after the lambda has
        // returned and the GIL is held again.
        return pxl::propertyText(handler, IFH_PROP_SAVE_OPTIONS);
    });
    m.def("_handler_dir", &HandlerDir);
    m.def("_convert_files", &ConvertFiles);
    m.def("_error_text", [](APIRET code) { return std::string(PxlErrorText(code)); });
}
