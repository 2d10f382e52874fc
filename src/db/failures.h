// The kind of the engine's last failure on this thread, for the few callers
// whose answer depends on it (WebDAV's 507 for a full database): noted by
// Exec and by a write transaction's BEGIN and COMMIT.
#pragma once

namespace karuv::db {

// Whether the last failure noted on this thread since ForgetFailure() was
// SQLITE_FULL: the database's disk is full.
bool LastFailureWasFull();
// Starts afresh: no failure noted.
void ForgetFailure();
// Notes the engine's result code of a failure (SQLite::Exception's).
void NoteFailure(int code);

}  // namespace karuv::db
