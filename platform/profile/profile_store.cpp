#include "profile/profile_store.h"

#include <pxl/os2prf.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pxl::os2::profile {

namespace fs = std::filesystem;

namespace {

// Concurrent processes wait this long for each other's writes before a call gives up.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kRetrySleepMs = 2;

// seq is the rowid: a new key gets one more than the highest present, and the upsert's UPDATE
// branch leaves it alone, so keys keep the place of their first writing.
constexpr const char *kSchemaSql =
    "CREATE TABLE profile("
    "app BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, seq INTEGER PRIMARY KEY,"
    " UNIQUE(app, key))";

// The application id in the header of every profile the store creates ("PXLP"). Earlier
// versions set none; their profiles are recognised by the table alone.
constexpr std::uint32_t kApplicationId = 0x50584C50;
constexpr const char *kSetApplicationIdSql = "PRAGMA application_id=1347963984";
static_assert(kApplicationId == 1347963984u);

// The database header: its first 16 bytes, and where the application id (big-endian) lies.
constexpr char kHeaderMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr size_t kHeaderSize = 100;
constexpr size_t kApplicationIdOffset = 68;

// The columns of the store's table, in order, with their declared types.
constexpr std::array<std::pair<const char *, const char *>, 4> kColumns = {{
    {"app", "BLOB"}, {"key", "BLOB"}, {"value", "BLOB"}, {"seq", "INTEGER"}}};

enum class Sql { Value, Keys, Apps, Put, DeleteKey, DeleteApp, Count };

constexpr std::array<const char *, static_cast<size_t>(Sql::Count)> kSql = {
    "SELECT value FROM profile WHERE app = ?1 AND key = ?2",
    "SELECT key FROM profile WHERE app = ?1 ORDER BY seq",
    "SELECT app FROM profile GROUP BY app ORDER BY MIN(seq)",
    "INSERT INTO profile(app, key, value) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(app, key) DO UPDATE SET value = excluded.value",
    "DELETE FROM profile WHERE app = ?1 AND key = ?2",
    "DELETE FROM profile WHERE app = ?1",
};

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};

// A cached statement in use: parameters bound as BLOBs, reset and unbound when it goes.
class Use {
public:
    explicit Use(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    // The bytes must outlive the statement's use (SQLITE_STATIC). An empty view still binds
    // a zero-length BLOB, not NULL: a null pointer would bind NULL.
    bool Bind(int index, std::string_view bytes) {
        static const char kEmpty = 0;
        const char *data = bytes.empty() ? &kEmpty : bytes.data();
        return sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC) == SQLITE_OK;
    }
    int Step() { return sqlite3_step(stmt_); }
    // Column 0 of the current row as bytes.
    std::string Column() {
        const void *data = sqlite3_column_blob(stmt_, 0);
        const int size = sqlite3_column_bytes(stmt_, 0);
        if (!data || size <= 0) return {};
        return std::string(static_cast<const char *>(data), static_cast<size_t>(size));
    }

private:
    sqlite3_stmt *stmt_;
};

// Whether a result code says that another process holds a lock (worth waiting for), as
// opposed to a file that cannot be read.
bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

class Connection {
public:
    // How a profile is opened: for reading only (the system profile as read by everyone), or
    // for reading and writing with the WAL journal (a user profile) or the rollback journal
    // (the system profile, written in place by its owner).
    enum class Mode { ReadOnly, Wal, Rollback };

    // Opens the existing profile at `path`, a file that InspectFile found to be a database
    // (`stamped`: it carries our application id). Null, with `status` saying why, when it
    // cannot be opened or does not hold the store's table; nothing in the file is changed
    // before it is known to be ours.
    static std::unique_ptr<Connection> Open(const fs::path &path, bool stamped,
                                            unsigned long &status, Mode mode = Mode::Wal) {
        sqlite3 *raw = nullptr;
        const int flags = (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                          SQLITE_OPEN_NOMUTEX;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        std::unique_ptr<sqlite3, DbClose> db(raw);
        if (rc != SQLITE_OK) {
            status = PRF_STATUS_NO_ACCESS;
            return nullptr;
        }
        sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
        // The first statement reads the file's header and schema: a file that is not a
        // database fails here.
        status = CheckSchema(db.get(), stamped);
        if (status != PRF_STATUS_OK) return nullptr;
        // A profile of ours: WAL journal (already so for every profile the store made; a
        // read-only file keeps its mode and is still readable); the system profile keeps its
        // rollback journal, which readers without write access beside it can use.
        if (mode == Mode::Wal && (!StepOnce(db.get(), "PRAGMA journal_mode=WAL") ||
                                  !StepOnce(db.get(), "PRAGMA synchronous=NORMAL"))) {
            status = PRF_STATUS_DAMAGED;
            return nullptr;
        }
        if (mode == Mode::Rollback && !StepOnce(db.get(), "PRAGMA journal_mode=DELETE")) {
            status = PRF_STATUS_DAMAGED;
            return nullptr;
        }
        return std::unique_ptr<Connection>(new Connection(std::move(db)));
    }

    // Writes a complete, consistent copy of this profile (what its log holds included) into
    // `target`, an empty file, then gives the copy our application id and `journal`
    // ("WAL" or "DELETE") and closes it. False when any step fails.
    bool CopyInto(const std::string &target, const char *journal) {
        {
            sqlite3_stmt *raw = nullptr;
            if (sqlite3_prepare_v2(db_.get(), "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK) {
                sqlite3_finalize(raw);
                return false;
            }
            std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
            if (sqlite3_bind_text(stmt.get(), 1, target.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
                return false;
            for (int waited = 0;; waited += kRetrySleepMs) {
                const int rc = sqlite3_step(stmt.get());
                if (rc == SQLITE_DONE) break;
                if (!IsBusy(rc) || waited >= kBusyTimeoutMs) return false;
                sqlite3_reset(stmt.get());
                sqlite3_sleep(kRetrySleepMs);
            }
        }
        sqlite3 *raw = nullptr;
        const int rc = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        std::unique_ptr<sqlite3, DbClose> copy(raw);
        if (rc != SQLITE_OK) return false;
        const std::string mode = std::string("PRAGMA journal_mode=") + journal;
        if (!StepOnce(copy.get(), kSetApplicationIdSql) || !StepOnce(copy.get(), mode.c_str()))
            return false;
        return sqlite3_close(copy.release()) == SQLITE_OK;
    }

    // Makes a complete, empty profile at `temp` (an empty file): our application id, the WAL
    // journal and the table, then closed. PRF_STATUS_OK or why not.
    static unsigned long Create(const fs::path &temp) {
        sqlite3 *raw = nullptr;
        const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        std::unique_ptr<sqlite3, DbClose> db(raw);
        if (rc != SQLITE_OK) return PRF_STATUS_NO_ACCESS;
        if (!StepOnce(db.get(), kSetApplicationIdSql) ||
            !StepOnce(db.get(), "PRAGMA journal_mode=WAL") || !StepOnce(db.get(), kSchemaSql))
            return PRF_STATUS_NO_ACCESS;
        // The close moves the table out of the temporary file's log.
        return sqlite3_close(db.release()) == SQLITE_OK ? PRF_STATUS_OK : PRF_STATUS_NO_ACCESS;
    }

    // The cached statement, prepared on first use; null when it cannot be prepared (for a
    // read, a profile that has no table yet). Failures are not cached: another process may
    // create the table meanwhile.
    sqlite3_stmt *Statement(Sql which) {
        auto &slot = stmts_[static_cast<size_t>(which)];
        if (!slot) {
            sqlite3_stmt *raw = nullptr;
            if (sqlite3_prepare_v3(db_.get(), kSql[static_cast<size_t>(which)], -1,
                                   SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
                sqlite3_finalize(raw);
                return nullptr;
            }
            slot.reset(raw);
        }
        return slot.get();
    }

    // Whether a transaction is open (a read snapshot's or a write transaction's).
    bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    // Opens a deferred transaction: the next read takes the snapshot and its locks, later
    // reads reuse them.
    bool Begin() { return StepOnce(db_.get(), "BEGIN"); }
    // Opens a transaction that takes the write lock at once (waiting out other writers), so
    // that its reads and writes see one state and no other writer comes between them.
    bool BeginImmediate() { return StepOnce(db_.get(), "BEGIN IMMEDIATE"); }
    // Commits the open transaction; false, with everything rolled back, when it cannot.
    bool Commit() {
        if (!InTransaction()) return false;
        if (StepOnce(db_.get(), "COMMIT")) return true;
        Rollback();
        return false;
    }
    void Rollback() {
        if (InTransaction()) StepOnce(db_.get(), "ROLLBACK");
    }
    // Ends the open transaction, if any. A read transaction has nothing to lose, so a failed
    // COMMIT rolls back.
    void End() {
        if (InTransaction() && !StepOnce(db_.get(), "COMMIT")) StepOnce(db_.get(), "ROLLBACK");
    }

    // Moves every change out of the write-ahead log into the database and empties the log,
    // waiting at most `waitMs` for other processes' readers. Best effort: a log left behind
    // costs only time.
    void Checkpoint(int waitMs) {
        sqlite3_busy_timeout(db_.get(), waitMs);
        sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
        sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    }

    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;

private:
    explicit Connection(std::unique_ptr<sqlite3, DbClose> db) : db_(std::move(db)) {}

    // Whether the open database holds exactly the store's table (and its unique index): a
    // profile of ours. A database without our application id and with any other schema is
    // another application's (PRF_STATUS_FOREIGN); ours that cannot be read is damaged.
    static unsigned long CheckSchema(sqlite3 *db, bool stamped) {
        const unsigned long mismatch = stamped ? PRF_STATUS_DAMAGED : PRF_STATUS_FOREIGN;
        int rc = SQLITE_OK;
        std::vector<std::pair<std::string, std::string>> objects;
        if (!Rows(db, "SELECT type, name FROM sqlite_master ORDER BY type, name", objects, rc))
            return (rc & 0xFF) == SQLITE_NOTADB && !stamped ? PRF_STATUS_NOT_DATABASE
                                                             : PRF_STATUS_DAMAGED;
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"index", "sqlite_autoindex_profile_1"}, {"table", "profile"}};
        if (objects != expected) return mismatch;
        std::vector<std::pair<std::string, std::string>> columns;
        if (!Rows(db, "SELECT name, upper(type) FROM pragma_table_info('profile') ORDER BY cid",
                  columns, rc))
            return PRF_STATUS_DAMAGED;
        if (columns.size() != kColumns.size()) return mismatch;
        for (size_t i = 0; i < kColumns.size(); ++i)
            if (columns[i].first != kColumns[i].first || columns[i].second != kColumns[i].second)
                return mismatch;
        return PRF_STATUS_OK;
    }

    // Runs a query of two text columns, waiting out other processes' locks; false (with the
    // result code in `rc`) when it fails.
    static bool Rows(sqlite3 *db, const char *sql, std::vector<std::pair<std::string, std::string>> &out,
                     int &rc) {
        for (int waited = 0;; waited += kRetrySleepMs) {
            out.clear();
            sqlite3_stmt *raw = nullptr;
            rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
            std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
            if (rc == SQLITE_OK) {
                while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                    auto text = [&](int col) {
                        const unsigned char *t = sqlite3_column_text(stmt.get(), col);
                        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
                    };
                    out.emplace_back(text(0), text(1));
                }
                if (rc == SQLITE_DONE) return true;
            }
            if (!IsBusy(rc) || waited >= kBusyTimeoutMs) return false;
            sqlite3_sleep(kRetrySleepMs);
        }
    }

    // Runs a set-up statement, waiting out other processes. SQLite skips the busy handler
    // in some locking steps (switching a fresh file to WAL while another process does the
    // same), so a busy result is retried here for as long as the busy timeout.
    static bool StepOnce(sqlite3 *db, const char *sql) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return false;
        }
        std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
        for (int waited = 0;; waited += kRetrySleepMs) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
            if ((rc & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) return false;
            sqlite3_reset(stmt.get());
            sqlite3_sleep(kRetrySleepMs);
        }
    }

    // Declared before the statements, so the statements are finalised before the close.
    std::unique_ptr<sqlite3, DbClose> db_;
    std::array<std::unique_ptr<sqlite3_stmt, StmtFinalize>, static_cast<size_t>(Sql::Count)> stmts_;
};

// Creates the missing folders above `file`, each with mode 0700 (the profile is private).
bool MakeParentFolders(const fs::path &file) {
    const fs::path parent = file.parent_path();
    if (parent.empty()) return true;
    fs::path walked;
    for (const auto &part : parent) {
        walked /= part;
        if (mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes a file descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What is at the profile's path, found without blocking and without changing anything:
// PRF_STATUS_ABSENT when nothing is there, PRF_STATUS_OK for an SQLite database whose
// application id is ours (`stamped`) or none (the schema then decides), else why it is not a
// profile. The file is opened non-blocking and its type checked before anything is read, so a
// FIFO or a device never holds the caller.
unsigned long InspectFile(const fs::path &path, bool &stamped) {
    stamped = false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PRF_STATUS_ABSENT : PRF_STATUS_NO_ACCESS;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PRF_STATUS_DANGLING : PRF_STATUS_NO_ACCESS;
    if (!S_ISREG(st.st_mode)) return PRF_STATUS_NOT_FILE;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return PRF_STATUS_NO_ACCESS;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PRF_STATUS_NOT_FILE;
    unsigned char header[kHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // An empty file is no database either: it is never taken over.
    if (got < sizeof header || std::memcmp(header, kHeaderMagic, sizeof kHeaderMagic) != 0)
        return PRF_STATUS_NOT_DATABASE;
    const unsigned char *id = header + kApplicationIdOffset;
    const std::uint32_t applicationId = std::uint32_t{id[0]} << 24 | std::uint32_t{id[1]} << 16 |
                                        std::uint32_t{id[2]} << 8 | std::uint32_t{id[3]};
    if (applicationId != 0 && applicationId != kApplicationId) return PRF_STATUS_FOREIGN;
    stamped = applicationId == kApplicationId;
    return PRF_STATUS_OK;
}

// A new, empty file beside `path` (its name, ".pxlnew-" and a unique part), created
// exclusively and never through a link; removed with SQLite's files of it when it goes unless
// it was linked or renamed away first (then only the name is dropped).
class TempBeside {
public:
    // `mode` is given to open (less the umask) or, with `exactMode`, set as it is.
    TempBeside(const fs::path &path, mode_t mode, bool exactMode) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            name_ = path.string() + ".pxlnew-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + "-" + std::to_string(tick & 0xFFFFFF);
            const Fd fd(::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd.get() >= 0) {
                ok_ = !exactMode || ::fchmod(fd.get(), mode) == 0;
                made_ = true;
                return;
            }
            if (errno != EEXIST) return;
        }
    }
    ~TempBeside() {
        if (!made_) return;
        ::unlink(name_.c_str());
        for (const char *suffix : {"-wal", "-shm", "-journal"}) ::unlink((name_ + suffix).c_str());
    }
    TempBeside(const TempBeside &) = delete;
    TempBeside &operator=(const TempBeside &) = delete;
    bool ok() const { return made_ && ok_; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
    bool ok_ = false;
};

// Puts the finished database `temp` at `path` where no file is: a file that another process
// put there meanwhile is kept (the link then fails with EEXIST, which is no failure).
unsigned long LinkIntoPlace(const TempBeside &temp, const fs::path &path) {
    if (::link(temp.name().c_str(), path.c_str()) != 0 && errno != EEXIST) return PRF_STATUS_NO_ACCESS;
    return PRF_STATUS_OK;
}

// Creates the profile where no file is: a complete database is made in a new file beside it
// and linked into place, so that no process ever finds a profile that is not yet one.
// PRF_STATUS_OK when a profile now stands at the path (ours or not: the caller inspects it
// again).
unsigned long CreateProfile(const fs::path &path) {
    if (!MakeParentFolders(path)) return PRF_STATUS_NO_ACCESS;
    // A data file: 0666 less the umask, like every file the system creates (SQLite gives its
    // journal files the mode of the database).
    const TempBeside temp(path, 0666, false);
    if (!temp.ok()) return PRF_STATUS_NO_ACCESS;
    const unsigned long status = Connection::Create(temp.name());
    return status == PRF_STATUS_OK ? LinkIntoPlace(temp, path) : status;
}

// Makes the missing user profile at `path` a copy of the system profile, the way CreateProfile
// makes an empty one. False, with nothing made, when there is no system profile of ours to
// copy (none, another file, unreadable) or the copy cannot be made; the caller goes on as for
// a missing profile.
bool CopySystemProfile(const fs::path &path) {
    const auto system = SystemProfilePath();
    if (!system) return false;
    bool stamped = false;
    if (InspectFile(*system, stamped) != PRF_STATUS_OK) return false;
    unsigned long status = PRF_STATUS_OK;
    const auto source = Connection::Open(*system, stamped, status, Connection::Mode::ReadOnly);
    if (!source || !MakeParentFolders(path)) return false;
    const TempBeside temp(path, 0666, false);
    return temp.ok() && source->CopyInto(temp.name(), "WAL") &&
           LinkIntoPlace(temp, path) == PRF_STATUS_OK;
}

// Whether the file at `path` is the system profile (the same file, when both exist).
bool IsSystemProfile(const fs::path &path) {
    const auto system = SystemProfilePath();
    if (!system) return false;
    struct stat a {}, b {};
    return ::stat(path.c_str(), &a) == 0 && ::stat(system->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The one connection of the process and the mutex that guards it and its statements. A read
// snapshot and a write transaction hold the mutex from their beginning to their end (on the
// thread that began them), which is why the mutex is recursive: their own calls take it again.
struct State {
    explicit State(Which w) : which(w) {}
    const Which which;
    std::recursive_mutex mutex;
    std::unique_ptr<Connection> connection;
    // Open snapshots (nested), all of one thread, since they hold the mutex.
    unsigned snapshotDepth = 0;
    std::thread::id snapshotOwner;
    // The open write transaction, if any, and whether a write in it failed.
    bool writing = false;
    bool writeDoomed = false;
    std::thread::id writeOwner;
    bool checkpointAtExit = false;
    // What the last look at the profile found (PRF_STATUS_*).
    unsigned long status = PRF_STATUS_ABSENT;

    // The connection for a read. Inside a write transaction, or a snapshot whose transaction
    // is open, that transaction's connection, with no look at the file (the transaction reads
    // the profile it began on); else the current one, and inside a snapshot a transaction is
    // opened on it.
    Connection *AcquireForRead() {
        if (writing) return connection.get();
        if (snapshotDepth > 0 && connection && connection->InTransaction()) return connection.get();
        Connection *conn = Acquire(false);
        if (conn && snapshotDepth > 0) conn->Begin();
        return conn;
    }

    // The connection for a write: inside a write transaction its connection; else a
    // snapshot's transaction ends first, so that the write is its own transaction, committed
    // at once; the snapshot's later reads start a new one.
    Connection *AcquireForWrite() {
        if (writing) return connection.get();
        if (connection) connection->End();
        return Acquire(true);
    }

    // The connection to the current profile, reopened when USER_INI names another file or
    // the file was replaced or removed. A read (`forWrite` false) of a missing profile opens
    // nothing and creates nothing; a write creates the profile only where no file is. Records
    // what it found in `status`. Call with the mutex held.
    // The system profile is only read: `forWrite` is never given for it. A user profile that is
    // missing starts as a copy of the system profile, for a read as for a write.
    Connection *Acquire(bool forWrite) {
        const auto path = which == Which::User ? UserProfilePath() : SystemProfilePath();
        if (!path) {
            connection.reset();
            status = PRF_STATUS_NO_LOCATION;
            return nullptr;
        }
        struct stat st {};
        const bool exists = stat(path->c_str(), &st) == 0;
        if (connection && (connection->path != *path || !exists || connection->device != st.st_dev ||
                           connection->inode != st.st_ino))
            connection.reset();
        if (connection) return connection.get();

        bool stamped = false;
        status = InspectFile(*path, stamped);
        if (status == PRF_STATUS_ABSENT && which == Which::User && CopySystemProfile(*path))
            status = InspectFile(*path, stamped);
        if (status == PRF_STATUS_ABSENT && forWrite && which == Which::User) {
            status = CreateProfile(*path);
            if (status == PRF_STATUS_OK) status = InspectFile(*path, stamped);
        }
        if (status != PRF_STATUS_OK) return nullptr;
        const auto mode = which == Which::System ? Connection::Mode::ReadOnly
                          : IsSystemProfile(*path) ? Connection::Mode::Rollback
                                                   : Connection::Mode::Wal;
        auto opened = Connection::Open(*path, stamped, status, mode);
        if (!opened) return nullptr;
        if (stat(path->c_str(), &st) != 0) {
            status = PRF_STATUS_ABSENT;
            return nullptr;
        }
        opened->path = *path;
        opened->device = st.st_dev;
        opened->inode = st.st_ino;
        connection = std::move(opened);
        return connection.get();
    }

    // Notes a failed statement on the profile: anything but another process's lock means the
    // file cannot be read as a profile.
    void NoteFailure(int rc) {
        if (!IsBusy(rc)) status = PRF_STATUS_DAMAGED;
    }
};

// Never destroyed: a thread still running at exit may call in after static destructors ran.
State &TheState() {
    static State *state = new State(Which::User);
    return *state;
}
// The system profile's reads: a connection of their own, read only, with no snapshots.
State &TheSystemState() {
    static State *state = new State(Which::System);
    return *state;
}
State &StateOf(Which which) { return which == Which::User ? TheState() : TheSystemState(); }

// At the exit of a process that wrote: its changes leave the write-ahead log. The connection
// is never closed (SQLite would do this at the last close), and a log left behind is read
// whole by every process that opens the profile after it, each time. Skipped while another
// thread is inside a profile call.
void CheckpointAtExit() {
    State &state = TheState();
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || state.snapshotDepth != 0 || state.writing || !state.connection) return;
    constexpr int kExitWaitMs = 100;
    state.connection->Checkpoint(kExitWaitMs);
}

// Runs a write statement with the given parameters; true when it completed. Inside a write
// transaction a failure dooms the transaction, and so does a transaction that SQLite ended
// on its own (after an I/O error): no later write may run outside it.
template <typename... Names>
bool RunWrite(Sql which, Names... params) {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForWrite();
    auto fail = [&] {
        if (state.writing) state.writeDoomed = true;
        return false;
    };
    if (!conn || (state.writing && (state.writeDoomed || !conn->InTransaction()))) return fail();
    sqlite3_stmt *stmt = conn->Statement(which);
    if (!stmt) return fail();
    Use use(stmt);
    int index = 1;
    if (!(use.Bind(index++, params) && ...)) return fail();
    // A failed write says nothing of whether the profile can be read: the status stays.
    if (use.Step() != SQLITE_DONE) return fail();
    if (!state.checkpointAtExit) state.checkpointAtExit = std::atexit(CheckpointAtExit) == 0;
    return true;
}

// Runs a query and appends column 0 of every row to a NUL-separated list closed by one more
// NUL; nullopt when there is no row or the profile cannot be read.
template <typename... Names>
std::optional<std::string> RunList(State &state, Sql which, Names... params) {
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForRead();
    if (!conn) return std::nullopt;
    sqlite3_stmt *stmt = conn->Statement(which);
    if (!stmt) {
        state.NoteFailure(SQLITE_ERROR);
        return std::nullopt;
    }
    Use use(stmt);
    int index = 1;
    if (!(use.Bind(index++, params) && ...)) return std::nullopt;
    std::string list;
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) {
        list += use.Column();
        list += '\0';
    }
    if (rc != SQLITE_DONE) state.NoteFailure(rc);
    if (rc != SQLITE_DONE || list.empty()) return std::nullopt;
    list += '\0';
    return list;
}

#ifndef PXL_SYSTEM_PROFILE_PATH
#define PXL_SYSTEM_PROFILE_PATH "/etc/pxl/default.db"
#endif

std::optional<std::string> NonEmptyEnv(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<fs::path> UserProfilePath() {
    if (auto ini = NonEmptyEnv("USER_INI")) return fs::path(*ini);
    fs::path config;
    if (auto xdg = NonEmptyEnv("XDG_CONFIG_HOME")) config = *xdg;
    else if (auto home = NonEmptyEnv("HOME")) config = fs::path(*home) / ".config";
    else return std::nullopt;
    return config / "pxl" / "user.ini.db";
}

std::optional<fs::path> SystemProfilePath() {
    if (const char *value = std::getenv("SYSTEM_INI")) {
        if (!*value) return std::nullopt;
        return fs::path(value);
    }
    return fs::path(PXL_SYSTEM_PROFILE_PATH);
}

std::optional<std::string> QueryValue(std::string_view app, std::string_view key, Which which) {
    State &state = StateOf(which);
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForRead();
    if (!conn) return std::nullopt;
    sqlite3_stmt *stmt = conn->Statement(Sql::Value);
    if (!stmt) {
        state.NoteFailure(SQLITE_ERROR);
        return std::nullopt;
    }
    Use use(stmt);
    if (!use.Bind(1, app) || !use.Bind(2, key)) return std::nullopt;
    const int rc = use.Step();
    if (rc == SQLITE_ROW) return use.Column();
    if (rc != SQLITE_DONE) state.NoteFailure(rc);
    return std::nullopt;
}

std::optional<std::string> QueryKeyList(std::string_view app, Which which) {
    return RunList(StateOf(which), Sql::Keys, app);
}

std::optional<std::string> QueryAppList(Which which) { return RunList(StateOf(which), Sql::Apps); }

bool PutValue(std::string_view app, std::string_view key, std::string_view value) {
    return RunWrite(Sql::Put, app, key, value);
}

bool DeleteKey(std::string_view app, std::string_view key) {
    return RunWrite(Sql::DeleteKey, app, key);
}

bool DeleteApp(std::string_view app) { return RunWrite(Sql::DeleteApp, app); }

void BeginReadSnapshot() {
    State &state = TheState();
    state.mutex.lock();
    state.snapshotOwner = std::this_thread::get_id();
    ++state.snapshotDepth;
}

bool EndReadSnapshot() {
    State &state = TheState();
    // A thread that holds no snapshot must not touch the mutex: try_lock tells whether this
    // thread may take it, and a snapshot of another thread keeps it from doing so.
    if (!state.mutex.try_lock()) return false;
    std::lock_guard lock(state.mutex, std::adopt_lock);
    if (state.snapshotDepth == 0 || state.snapshotOwner != std::this_thread::get_id()) return false;
    if (--state.snapshotDepth == 0) {
        // A write transaction open inside the snapshot outlives it.
        if (state.connection && !state.writing) state.connection->End();
        state.snapshotOwner = {};
    }
    state.mutex.unlock();  // the hold taken by BeginReadSnapshot
    return true;
}

bool BeginWriteTransaction() {
    State &state = TheState();
    std::unique_lock lock(state.mutex);
    if (state.writing) return false;
    try {
        // A snapshot's read transaction ends first; its later reads see this one's writes.
        if (state.connection) state.connection->End();
        Connection *conn = state.Acquire(true);
        if (!conn || !conn->BeginImmediate()) return false;
    } catch (...) {
        return false;
    }
    state.writing = true;
    state.writeDoomed = false;
    state.writeOwner = std::this_thread::get_id();
    lock.release();  // held until the commit or the rollback
    return true;
}

namespace {

// Ends this thread's write transaction, committing it when `commit` and it is not doomed.
// False, doing nothing, on a thread that holds none.
bool EndWriteTransaction(bool commit) {
    State &state = TheState();
    // As for snapshots: try_lock tells whether this thread may take the mutex at all.
    if (!state.mutex.try_lock()) return false;
    std::lock_guard lock(state.mutex, std::adopt_lock);
    if (!state.writing || state.writeOwner != std::this_thread::get_id()) return false;
    bool committed = false;
    if (Connection *conn = state.connection.get()) {
        if (commit && !state.writeDoomed) committed = conn->Commit();
        else conn->Rollback();
    }
    state.writing = false;
    state.writeDoomed = false;
    state.writeOwner = {};
    if (committed && !state.checkpointAtExit)
        state.checkpointAtExit = std::atexit(CheckpointAtExit) == 0;
    state.mutex.unlock();  // the hold taken by BeginWriteTransaction
    return commit ? committed : true;
}

}  // namespace

bool CommitWriteTransaction() { return EndWriteTransaction(true); }

bool RollbackWriteTransaction() { return EndWriteTransaction(false); }

void DoomWriteTransaction() {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.writing && state.writeOwner == std::this_thread::get_id()) state.writeDoomed = true;
}

unsigned long ProfileStatus(Which which) {
    State &state = StateOf(which);
    std::lock_guard lock(state.mutex);
    try {
        if (!state.writing && !(state.snapshotDepth > 0 && state.connection &&
                                state.connection->InTransaction()))
            state.Acquire(false);
    } catch (...) {
        // The last status found stands.
    }
    return state.status;
}

}  // namespace pxl::os2::profile

namespace pxl::os2::profile {

namespace {

// Creates the missing folders above the system profile, each with mode 0755 (everyone reads
// the system profile).
bool MakeSystemFolders(const fs::path &file) {
    const fs::path parent = file.parent_path();
    if (parent.empty()) return true;
    fs::path walked;
    for (const auto &part : parent) {
        walked /= part;
        if (mkdir(walked.c_str(), 0755) == 0) {
            // Whatever the umask of the process that makes it.
            if (chmod(walked.c_str(), 0755) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Syncs the file or folder at `path`; false when it cannot be opened or synced.
bool SyncPath(const char *path, int flags) {
    const Fd fd(::open(path, flags | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

bool PublishSystemProfile() {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.writing || state.snapshotDepth > 0) return false;
    try {
        const auto system = SystemProfilePath();
        const auto user = UserProfilePath();
        if (!system || !user || IsSystemProfile(*user)) return false;
        Connection *conn = state.Acquire(false);
        if (!conn || !MakeSystemFolders(*system)) return false;
        // Everyone reads it, whatever the umask of the process that writes it.
        const TempBeside temp(*system, 0644, true);
        if (!temp.ok() || !conn->CopyInto(temp.name(), "DELETE")) return false;
        if (!SyncPath(temp.name().c_str(), O_RDONLY)) return false;
        if (::rename(temp.name().c_str(), system->c_str()) != 0) return false;
        // The rename itself reaches the disk with its folder.
        const fs::path folder = system->parent_path().empty() ? fs::path(".") : system->parent_path();
        SyncPath(folder.c_str(), O_RDONLY | O_DIRECTORY);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace pxl::os2::profile
