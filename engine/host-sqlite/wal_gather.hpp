// The VFS the store's connections open their files through: another one
// (the default, unless a test names its own) whose WAL writes are gathered.
// SQLite writes each frame as two writes, a header and a page, and each is a
// system call; here a transaction's frames are held in memory and reach the
// file as one write once its commit frame is whole, before the sync SQLite
// makes of them. The bytes, their offsets and their order are SQLite's.
// Anything else SQLite does with the WAL (read, sync, size, truncate, close)
// and every publication of its index (the database file's shared-memory
// barrier and unlocks) writes out what is held first, so a commit that does
// not sync is in the file before any reader can look for it, as without the
// gathering.
#pragma once

#include <sqlite3.h>

namespace nrx_host_sqlite::store {

// The name of the gathering VFS over the default one; registered on first use.
const char* gathering_vfs();

// Registers, under `name`, a gathering VFS over `below`, and returns the name.
// A name already registered is kept as it is. For tests that look at what
// reaches the VFS below.
const char* register_gathering_vfs(const char* name, sqlite3_vfs* below);

}  // namespace nrx_host_sqlite::store
