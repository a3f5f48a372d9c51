// The user profile store: one SQLite database per user, one connection per process.
//
// Names and values are byte strings compared exactly (stored as BLOBs). Every operation is a
// single statement, so each call is atomic and serialised against other processes by SQLite's
// locks; within the process one mutex guards the connection and its cached statements. A read
// snapshot groups many reads into one transaction; a write transaction groups writes so that
// other processes, and a crash, see all of them or none.
//
// Beside the user profile there is the system profile: the default registry of an installation,
// written by its package scripts (PublishSystemProfile) and read by everyone. A user profile
// that does not exist yet starts, on its first use (read or write), as a complete copy of the
// system profile, made beside it and linked into place like a new profile, so that no process
// finds half a copy and processes that start together end with one profile. The system profile
// keeps a rollback journal: users who cannot write beside it can still read it.
//
// Only a profile of this system is opened: an SQLite database whose application id is ours
// (set when the store creates the file), or that carries no application id and exactly the
// store's table (made by earlier versions). Any other file is left as it is: reads find
// nothing, writes fail, and the status (below) says why. A profile is created only where no
// file is, complete, by linking a finished database into place.
// Functions may throw std::bad_alloc; nothing else escapes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pxl::os2::profile {

// Where the user profile lives now: $USER_INI when it is set and not empty, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/pxl/user.ini.db; nullopt when no home can be found.
// Read from the environment on every call, so a changed USER_INI takes effect at once.
std::optional<std::filesystem::path> UserProfilePath();

// Where the system profile lives: $SYSTEM_INI when it is set (set and empty: there is none),
// else the place fixed at build time (PXL_SYSTEM_PROFILE_PATH). Read on every call.
std::optional<std::filesystem::path> SystemProfilePath();

// Which profile a read asks: the user's (read and written), or the system's (read only).
enum class Which { User, System };

// The value of a key; nullopt when the key is absent or the profile cannot be read.
std::optional<std::string> QueryValue(std::string_view app, std::string_view key,
                                      Which which = Which::User);
// The keys of an application in order of first writing, each ending in NUL, then one more
// NUL; nullopt when the application holds no key or the profile cannot be read.
std::optional<std::string> QueryKeyList(std::string_view app, Which which = Which::User);
// The applications in the same form, ordered by the earliest of their keys still present.
std::optional<std::string> QueryAppList(Which which = Which::User);

// Stores a value; a key that exists keeps its place. False when the profile cannot be
// opened or written. The first write creates the profile and its folder.
bool PutValue(std::string_view app, std::string_view key, std::string_view value);
// Deleting what does not exist succeeds: the store ends as asked.
bool DeleteKey(std::string_view app, std::string_view key);
bool DeleteApp(std::string_view app);

// A read snapshot: until the matching end, this thread's reads see one state of the profile
// and take SQLite's locks once, on the first of them, instead of on every call; other threads'
// calls wait. Snapshots nest. A write inside one is made and committed at once (it ends the
// snapshot's transaction; later reads take a new snapshot). End returns false, and does
// nothing, on a thread that holds no snapshot. Never throws.
void BeginReadSnapshot();
bool EndReadSnapshot();

// A write transaction: from Begin to Commit or Rollback this thread's writes and reads go to
// one transaction that holds the database's write lock (other processes' writers wait, their
// readers see the state before it) and the process's mutex (other threads wait). Begin opens,
// or creates, the profile; false when it cannot, or when this thread already holds one. A
// write that fails inside the transaction dooms it: later writes in it fail too, and Commit
// rolls back and returns false.
// Commit and Rollback return false, and do nothing, on a thread that holds no transaction. A
// process that dies inside one leaves the profile as it was before Begin. Never throw.
bool BeginWriteTransaction();
bool CommitWriteTransaction();
bool RollbackWriteTransaction();
// Marks the open write transaction of this thread, if any, as doomed (a write refused before
// it reached the store).
void DoomWriteTransaction();

// The state of the user profile (PRF_STATUS_* of <pxl/os2prf.h>) as a read now finds it: the
// profile is opened when no connection to it is held; a held connection reports what it
// found when it was opened, or PRF_STATUS_DAMAGED after a read of it failed. Never throws.
unsigned long ProfileStatus(Which which = Which::User);

// Replaces the system profile with a copy of the user profile as it is now: the copy is made
// whole in a new file beside the system profile (its folder made 0755 if need be), given mode
// 0644 and a rollback journal, synced and renamed into place, so that readers find the old
// profile or the new one, never a part, and a process killed meanwhile leaves the old one.
// False when the user profile cannot be read (or does not exist), there is no system profile
// location, the user profile is the system profile itself, or the copy cannot be made; also
// on a thread inside a read snapshot or write transaction. Never throws.
bool PublishSystemProfile();

}  // namespace pxl::os2::profile
