// The user profile store: one SQLite database per user, one connection per process.
//
// Names and values are byte strings compared exactly (stored as BLOBs). Every operation is a
// single statement, so each call is atomic and serialised against other processes by SQLite's
// locks; within the process one mutex guards the connection and its cached statements. A read
// snapshot groups many reads into one transaction.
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

// The value of a key; nullopt when the key is absent or the profile cannot be read.
std::optional<std::string> QueryValue(std::string_view app, std::string_view key);
// The keys of an application in order of first writing, each ending in NUL, then one more
// NUL; nullopt when the application holds no key or the profile cannot be read.
std::optional<std::string> QueryKeyList(std::string_view app);
// The applications in the same form, ordered by the earliest of their keys still present.
std::optional<std::string> QueryAppList();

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

}  // namespace pxl::os2::profile
