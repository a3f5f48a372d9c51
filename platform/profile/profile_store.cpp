#include "profile/profile_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace pxl::os2::profile {

namespace fs = std::filesystem;

namespace {

// Concurrent processes wait this long for each other's writes before a call gives up.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kRetrySleepMs = 2;

// seq is the rowid: a new key gets one more than the highest present, and the upsert's UPDATE
// branch leaves it alone, so keys keep the place of their first writing.
constexpr const char *kSchemaSql =
    "CREATE TABLE IF NOT EXISTS profile("
    "app BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, seq INTEGER PRIMARY KEY,"
    " UNIQUE(app, key))";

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

class Connection {
public:
    // Opens the profile at `path`; `create` allows a new file. Null when the file cannot be
    // opened or is not a database.
    static std::unique_ptr<Connection> Open(const fs::path &path, bool create) {
        sqlite3 *raw = nullptr;
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        std::unique_ptr<sqlite3, DbClose> db(raw);
        if (rc != SQLITE_OK) return nullptr;
        sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
        // The first statement reads the file's header: a file that is not a database fails
        // here. A read-only file keeps its journal mode and is still readable.
        if (!StepOnce(db.get(), "PRAGMA journal_mode=WAL")) return nullptr;
        if (!StepOnce(db.get(), "PRAGMA synchronous=NORMAL")) return nullptr;
        return std::unique_ptr<Connection>(new Connection(std::move(db)));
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

    // Whether a transaction is open (a read snapshot's).
    bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    // Opens a deferred transaction: the next read takes the snapshot and its locks, later
    // reads reuse them.
    bool Begin() { return StepOnce(db_.get(), "BEGIN"); }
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

    // Creates the table before the first write of this connection.
    bool EnsureSchema() {
        if (!schemaReady_) schemaReady_ = StepOnce(db_.get(), kSchemaSql);
        return schemaReady_;
    }

    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;

private:
    explicit Connection(std::unique_ptr<sqlite3, DbClose> db) : db_(std::move(db)) {}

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
    bool schemaReady_ = false;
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

// The one connection of the process and the mutex that guards it and its statements. A read
// snapshot holds the mutex from its beginning to its end (on the thread that began it), which
// is why the mutex is recursive: the snapshot's own calls take it again.
struct State {
    std::recursive_mutex mutex;
    std::unique_ptr<Connection> connection;
    // Open snapshots (nested), all of one thread, since they hold the mutex.
    unsigned snapshotDepth = 0;
    std::thread::id snapshotOwner;
    bool checkpointAtExit = false;

    // The connection for a read. Inside a snapshot whose transaction is open, that
    // transaction's connection, with no look at the file (the snapshot reads the profile it
    // began on); else the current one, and inside a snapshot a transaction is opened on it.
    Connection *AcquireForRead() {
        if (snapshotDepth > 0 && connection && connection->InTransaction()) return connection.get();
        Connection *conn = Acquire(false);
        if (conn && snapshotDepth > 0) conn->Begin();
        return conn;
    }

    // The connection for a write: a snapshot's transaction ends first, so that the write is
    // its own transaction, committed at once; the snapshot's later reads start a new one.
    Connection *AcquireForWrite() {
        if (connection) connection->End();
        return Acquire(true);
    }

    // The connection to the current profile, reopened when USER_INI names another file or
    // the file was replaced or removed. A read (`forWrite` false) of a missing profile opens
    // nothing and creates nothing. Call with the mutex held.
    Connection *Acquire(bool forWrite) {
        const auto path = UserProfilePath();
        if (!path) {
            connection.reset();
            return nullptr;
        }
        struct stat st {};
        const bool exists = stat(path->c_str(), &st) == 0;
        if (connection && (connection->path != *path || !exists || connection->device != st.st_dev ||
                           connection->inode != st.st_ino))
            connection.reset();
        if (connection) return connection.get();
        if (!exists && (!forWrite || !MakeParentFolders(*path))) return nullptr;

        auto opened = Connection::Open(*path, forWrite);
        if (!opened || stat(path->c_str(), &st) != 0) return nullptr;
        opened->path = *path;
        opened->device = st.st_dev;
        opened->inode = st.st_ino;
        connection = std::move(opened);
        return connection.get();
    }
};

// Never destroyed: a thread still running at exit may call in after static destructors ran.
State &TheState() {
    static State *state = new State;
    return *state;
}

// At the exit of a process that wrote: its changes leave the write-ahead log. The connection
// is never closed (SQLite would do this at the last close), and a log left behind is read
// whole by every process that opens the profile after it, each time. Skipped while another
// thread is inside a profile call.
void CheckpointAtExit() {
    State &state = TheState();
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || state.snapshotDepth != 0 || !state.connection) return;
    constexpr int kExitWaitMs = 100;
    state.connection->Checkpoint(kExitWaitMs);
}

// Runs a write statement with the given parameters; true when it completed.
template <typename... Names>
bool RunWrite(Sql which, Names... params) {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForWrite();
    if (!conn || !conn->EnsureSchema()) return false;
    sqlite3_stmt *stmt = conn->Statement(which);
    if (!stmt) return false;
    Use use(stmt);
    int index = 1;
    const bool bound = (use.Bind(index++, params) && ...);
    if (!bound || use.Step() != SQLITE_DONE) return false;
    if (!state.checkpointAtExit) state.checkpointAtExit = std::atexit(CheckpointAtExit) == 0;
    return true;
}

// Runs a query and appends column 0 of every row to a NUL-separated list closed by one more
// NUL; nullopt when there is no row or the profile cannot be read.
template <typename... Names>
std::optional<std::string> RunList(Sql which, Names... params) {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForRead();
    if (!conn) return std::nullopt;
    sqlite3_stmt *stmt = conn->Statement(which);
    if (!stmt) return std::nullopt;
    Use use(stmt);
    int index = 1;
    if (!(use.Bind(index++, params) && ...)) return std::nullopt;
    std::string list;
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) {
        list += use.Column();
        list += '\0';
    }
    if (rc != SQLITE_DONE || list.empty()) return std::nullopt;
    list += '\0';
    return list;
}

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

std::optional<std::string> QueryValue(std::string_view app, std::string_view key) {
    State &state = TheState();
    std::lock_guard lock(state.mutex);
    Connection *conn = state.AcquireForRead();
    if (!conn) return std::nullopt;
    sqlite3_stmt *stmt = conn->Statement(Sql::Value);
    if (!stmt) return std::nullopt;
    Use use(stmt);
    if (!use.Bind(1, app) || !use.Bind(2, key) || use.Step() != SQLITE_ROW) return std::nullopt;
    return use.Column();
}

std::optional<std::string> QueryKeyList(std::string_view app) { return RunList(Sql::Keys, app); }

std::optional<std::string> QueryAppList() { return RunList(Sql::Apps); }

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
        if (state.connection) state.connection->End();
        state.snapshotOwner = {};
    }
    state.mutex.unlock();  // the hold taken by BeginReadSnapshot
    return true;
}

}  // namespace pxl::os2::profile
