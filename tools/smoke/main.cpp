// pxl-smoke WORKDIR: exercises the platform layer and the streams in WORKDIR and the profile
// that USER_INI names, and says what it did, one line per step. Exit status 0 only when every
// step worked; 2 for a wrong call.
#include <pxl/os2dos.h>
#include <pxl/os2prf.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Runs a fixed chain of self-checking steps, each returning an Outcome that main prints and folds
// into the exit status. A step stops at its first nonzero APIRET or mismatch and hands the reason
// to Fail, but the steps after it still run. The order matters: MixedCase creates the Smoke folder
// and two files, Copy adds a third from one of them, List expects exactly those three, and only
// then does FileStream add its own. The other steps need nothing from that folder. Nothing here
// deletes the folder or its files afterwards.
std::string Describe(APIRET rc) {
    return "code " + std::to_string(rc) + " (" + PxlErrorText(rc) + ")";
}

// The outcome of one step: what was done, or what failed.
struct Outcome {
    // Decides the "ok  " or "FAIL" prefix in main; a single false makes the exit status 1.
    bool ok;
    // Starts with the step's own name and a colon, since main adds nothing that would tell which
    // step is speaking.
    std::string text;
};

Outcome Ok(std::string text) { return {true, std::move(text)}; }
// For a call that returned a code: the code and its message are appended after what was being
// done. The overload without a code is for comparisons that failed although the calls themselves
// worked.
Outcome Fail(std::string what, APIRET rc) { return {false, std::move(what) + ": " + Describe(rc)}; }
Outcome Fail(std::string what) { return {false, std::move(what)}; }

// Takes its own copy, so the caller's path keeps its slashes: "/tmp/w/Smoke" comes back as
// "\tmp\w\Smoke". The steps use it to reach one file under both separators.
std::string ToBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Creates the file or replaces its contents. The length is passed as a ULONG, so bytes must fit in
// one.
APIRET WriteWholeFile(const std::string &path, std::string_view bytes) {
    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                        OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE, nullptr);
    if (rc) return rc;
    ULONG put = 0;
    rc = DosWrite(hf, bytes.data(), static_cast<ULONG>(bytes.size()), &put);
    // A write can report success and still store fewer bytes than asked; that counts as a failure
    // here, so a caller seeing 0 knows the whole text was accepted.
    if (rc == NO_ERROR && put != bytes.size()) rc = ERROR_WRITE_FAULT;
    // The handle is closed after a failed write too. The write's error takes precedence, and the
    // close's code is returned only when the write went well.
    const APIRET closed = DosClose(hf);
    return rc ? rc : closed;
}

// Reads in blocks of up to 4096 bytes until a read succeeds with 0 bytes, which marks the end. If
// the open fails, out is left untouched; if a later read fails, out holds what came before it, so
// check the code before using the text.
APIRET ReadWholeFile(const std::string &path, std::string &out) {
    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
    if (rc) return rc;
    out.clear();
    char buf[4096];
    ULONG got = 0;
    while ((rc = DosRead(hf, buf, sizeof buf, &got)) == NO_ERROR && got > 0) out.append(buf, got);
    const APIRET closed = DosClose(hf);
    return rc ? rc : closed;
}

Outcome Profile() {
    const char *app = "PXL_SMOKE", *key = "greeting", *value = "hello from pxl-smoke";
    if (!PrfWriteProfileString(HINI_USERPROFILE, app, key, value))
        return Fail("profile: cannot write " + std::string(app) + "/" + key);
    char buf[64] = {};
    PrfQueryProfileString(HINI_USERPROFILE, app, key, "", buf, sizeof buf);
    // Compared before the cleanup below, and judged only after it, so the test entry is removed
    // even when the read-back was wrong.
    const bool same = std::string_view(buf) == value;
    // Leave the profile as it was.
    PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
    if (!same) return Fail("profile: read back \"" + std::string(buf) + "\"");
    // getenv cannot return null here, because main refuses to start without USER_INI; building the
    // text from a null pointer would be undefined.
    return Ok("profile: wrote " + std::string(app) + "/" + key + " and read back \"" + buf +
              "\" in " + std::getenv("USER_INI"));
}

Outcome MixedCase(const std::string &dir) {
    if (APIRET rc = DosCreateDir(dir.c_str(), nullptr)) return Fail("files: create " + dir, rc);
    const std::string file = dir + "/MixedCase.Txt";
    if (APIRET rc = WriteWholeFile(file, "mixed case\n")) return Fail("files: write " + file, rc);
    if (APIRET rc = WriteWholeFile(dir + "/Other.DAT", "other\n"))
        return Fail("files: write Other.DAT", rc);
    // The same file through another case and the other separator.
    std::string other = ToBackslashes(dir);
    // Swaps the last path component for an upper-case spelling: "\tmp\w\Smoke" is cut to "\tmp\w"
    // and becomes "\tmp\w\SMOKE\mixedcase.TXT". This relies on main ending dir in "Smoke"; rename
    // it there and this path no longer points to the same folder.
    other = other.substr(0, other.rfind('\\')) + "\\SMOKE\\mixedcase.TXT";
    std::string text;
    if (APIRET rc = ReadWholeFile(other, text)) return Fail("files: open " + other, rc);
    if (text != "mixed case\n") return Fail("files: " + other + " gave other bytes");
    char full[CCHMAXPATH] = {};
    if (APIRET rc = DosQueryPathInfo(other.c_str(), FIL_QUERYFULLNAME, full, sizeof full))
        return Fail("files: full name of " + other, rc);
    // The query was given the altered spelling, yet must return the name as created, with its case
    // and forward slashes, so the comparison is exact.
    if (std::string_view(full) != file) return Fail("files: full name is " + std::string(full));
    return Ok("files: created " + file + ", opened it as " + other);
}

Outcome Copy(const std::string &dir) {
    const std::string source = dir + "/MixedCase.Txt", target = dir + "/Copy.txt";
    if (APIRET rc = DosCopy(source.c_str(), target.c_str(), 0)) return Fail("copy: DosCopy", rc);
    std::string text;
    if (APIRET rc = ReadWholeFile(target, text)) return Fail("copy: read " + target, rc);
    if (text != "mixed case\n") return Fail("copy: " + target + " differs from its source");
    // Without DCPY_EXISTING an existing target stays.
    const APIRET again = DosCopy(source.c_str(), (dir + "/COPY.TXT").c_str(), 0);
    // The refusal is the expected result, and the target is spelled COPY.TXT so that it must be
    // recognised as the existing Copy.txt despite the case. Any other code fails the step, success
    // included.
    if (again != ERROR_FILE_EXISTS) return Fail("copy: a second copy without replace gave", again);
    return Ok("copy: DosCopy to " + target + " (a second copy refused: " + Describe(again) + ")");
}

Outcome List(const std::string &dir) {
    const std::string pattern = dir + "/*";
    // HDIR_CREATE asks for a new search handle and doubles as the mark that none was given, which
    // is what the check before DosFindClose tests.
    HDIR hdir = HDIR_CREATE;
    FILEFINDBUF3 found{};
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern.c_str(), &hdir, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM,
                             &found, sizeof found, &count, FIL_STANDARD);
    std::vector<std::string> names;
    while (rc == NO_ERROR) {
        names.emplace_back(found.achName, found.cchName);
        // The count is both input and output: set it to 1 before each call, as the buffer has room
        // for one record.
        count = 1;
        rc = DosFindNext(hdir, &found, sizeof found, &count);
    }
    if (hdir != HDIR_CREATE) DosFindClose(hdir);
    // Running out of entries is the only good way to leave the loop; any other code means the
    // listing broke off early.
    if (rc != ERROR_NO_MORE_FILES) return Fail("list: " + pattern, rc);
    std::string joined;
    for (const auto &n : names) joined += (joined.empty() ? "" : ", ") + n;
    const std::vector<std::string> expect = {"Copy.txt", "MixedCase.Txt", "Other.DAT"};
    // Compares order as well as content, so a missing, extra, differently cased or differently
    // placed name fails. A step that adds files to the folder before this one must extend the
    // expected list.
    if (names != expect) return Fail("list: found " + joined);
    return Ok("list: " + pattern + " gives " + joined);
}

Outcome FileStream(const std::string &dir) {
    const std::string path = dir + "/Stream.bin";
    HGSI h = 0;
    if (APIRET rc = GsiOpenFile(path.c_str(), GSI_OPEN_WRITE, &h)) return Fail("stream: open", rc);
    ULONG put = 0;
    APIRET rc = GsiWrite(h, "stream bytes", 12, &put);
    const APIRET closed = GsiClose(h);
    if (rc || closed) return Fail("stream: write " + path, rc ? rc : closed);

    const std::string other = ToBackslashes(dir) + "\\STREAM.BIN";
    if ((rc = GsiOpenFile(other.c_str(), GSI_OPEN_READ, &h))) return Fail("stream: open " + other, rc);
    char buf[16] = {};
    ULONG got = 0;
    // 12 bytes where 16 were asked: the end of the stream, with the bytes that were there.
    rc = GsiRead(h, buf, sizeof buf, &got);
    char name[CCHMAXPATH] = {};
    const APIRET named = GsiQueryDeviceName(h, name);
    GsiClose(h);
    // Here an end-of-file code is the right answer: the read must report ERROR_HANDLE_EOF and
    // still deliver the 12 bytes. A plain success fails the step.
    if (rc != ERROR_HANDLE_EOF || got != 12 || std::memcmp(buf, "stream bytes", 12) != 0)
        return Fail("stream: a 16-byte read of 12 bytes gave " + std::to_string(got) + " bytes", rc);
    if (named || std::string_view(name) != path) return Fail("stream: device name " + std::string(name), named);
    return Ok("stream: wrote 12 bytes to " + path + ", read them back through " + other +
              " (" + Describe(rc) + "), device name " + name);
}

Outcome MemoryStream() {
    HGSI h = 0;
    if (APIRET rc = GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "memory.bmp", &h))
        return Fail("memory: open", rc);
    ULONG put = 0;
    APIRET rc = GsiWrite(h, "BM in memory", 12, &put);
    const void *data = nullptr;
    ULONG size = 0;
    if (!rc) rc = GsiQueryMemory(h, &data, &size);
    // The bytes are copied out while the stream is open, so the later check does not depend on its
    // memory. After a failed write or query, data may not be set and is not touched.
    const std::string held = rc ? "" : std::string(static_cast<const char *>(data), size);
    char name[CCHMAXPATH] = {};
    GsiQueryDeviceName(h, name);
    GsiClose(h);
    if (rc || held != "BM in memory") return Fail("memory: growable stream holds \"" + held + "\"", rc);

    // The second stream is opened on held's own buffer, so held must stay alive and unchanged
    // until that stream is closed.
    if ((rc = GsiOpenMemory(held.data(), size, GSI_MEM_READONLY, nullptr, &h)))
        return Fail("memory: open read-only", rc);
    char buf[2] = {};
    ULONG got = 0;
    rc = GsiRead(h, buf, 2, &got);
    GsiClose(h);
    // buf has no room for a terminator, so the view takes its length from got.
    if (rc || std::string_view(buf, got) != "BM") return Fail("memory: read-only read", rc);
    return Ok("memory: wrote 12 bytes to a growable stream named " + std::string(name) +
              ", read \"BM\" from a read-only one");
}

// The file the running process loaded libpxlutil from.
std::string PxlUtilPath() {
    std::string path;
    // The callback captures nothing, as a C function pointer is needed, and gets the string
    // through data. Returning 1 ends the walk at the first match; without a match the path stays
    // empty, which Module reports as a failure.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libpxlutil.so") == std::string_view::npos) return 0;
            *static_cast<std::string *>(data) = name;
            return 1;
        },
        &path);
    return path;
}

Outcome Module() {
    const std::string path = PxlUtilPath();
    if (path.empty()) return Fail("module: libpxlutil.so is not among the loaded objects");
    char message[CCHMAXPATH] = {};
    HMODULE hmod = 0;
    if (APIRET rc = DosLoadModule(message, sizeof message, path.c_str(), &hmod))
        return Fail("module: DosLoadModule " + path + " " + message, rc);
    PFN pfn = nullptr;
    // Ordinal 0 selects the lookup by name.
    APIRET rc = DosQueryProcAddr(hmod, 0, "PxlErrorText", &pfn);
    std::string text;
    if (!rc) {
        // Through void (*)(), the generic function pointer type, to the real signature.
        auto errorText = reinterpret_cast<PCSZ (*)(APIRET)>(reinterpret_cast<void (*)()>(pfn));
        // Copied into a string before the module is freed, so the comparison below never reads
        // through a pointer obtained from it.
        text = errorText(ERROR_NEGATIVE_SEEK);
    }
    const APIRET freed = DosFreeModule(hmod);
    if (rc) return Fail("module: DosQueryProcAddr PxlErrorText", rc);
    if (freed) return Fail("module: DosFreeModule", freed);
    if (text != PxlErrorText(ERROR_NEGATIVE_SEEK)) return Fail("module: resolved PxlErrorText differs");
    return Ok("module: loaded " + path + ", resolved PxlErrorText: 131 is \"" + text + "\"");
}

Outcome Texts() {
    std::string line;
    // The constants are wrapped in APIRET so that the braced list has a single element type; mixed
    // types would not compile. This step only prints the texts and compares nothing, so it has no
    // failing path.
    for (APIRET code : {APIRET{NO_ERROR}, APIRET{ERROR_FILE_NOT_FOUND}, APIRET{ERROR_HANDLE_EOF},
                        APIRET{PXL_ERR_UNKNOWN_FORMAT}, APIRET{IFH_ERR_TRUNCATED}, 0x4711u}) {
        char item[96];
        std::snprintf(item, sizeof item, "%s0x%X \"%s\"", line.empty() ? "" : ", ", code,
                      PxlErrorText(code));
        line += item;
    }
    return Ok("texts: " + line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pxl-smoke WORKDIR\n");
        return 2;
    }
    // It writes to the profile: only to a throw-away one, never to the user's own.
    const char *profile = std::getenv("USER_INI");
    // An empty USER_INI is refused like a missing one, before any step can touch a profile.
    if (!profile || !*profile) {
        std::fprintf(stderr, "pxl-smoke: set USER_INI to a throw-away profile first\n");
        return 2;
    }
    // The work folder in its full form, so every name printed below is absolute.
    char full[CCHMAXPATH] = {};
    if (APIRET rc = DosQueryPathInfo(argv[1], FIL_QUERYFULLNAME, full, sizeof full)) {
        std::fprintf(stderr, "pxl-smoke: %s: %s\n", argv[1], Describe(rc).c_str());
        return 1;
    }
    const std::string dir = std::string(full) + "/Smoke";
    // Elements of a braced list are evaluated left to right, unlike function arguments, and the
    // file steps depend on that. All of them finish before the first result is printed.
    const Outcome outcomes[] = {Profile(), MixedCase(dir), Copy(dir), List(dir),
                                FileStream(dir), MemoryStream(), Module(), Texts()};
    bool ok = true;
    for (const Outcome &o : outcomes) {
        std::printf("%s %s\n", o.ok ? "ok  " : "FAIL", o.text.c_str());
        ok = ok && o.ok;
    }
    std::printf("%s\n", ok ? "pxl-smoke: every step worked" : "pxl-smoke: some steps failed");
    return ok ? 0 : 1;
}
