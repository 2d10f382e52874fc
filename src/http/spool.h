// The spool folder: the files that large request bodies are read into
// (named "body-XXXXXX"), and those that handlers make there, named alike.
#pragma once

#include <string>

namespace karuv::http {

// Removes the spooled bodies that a process killed mid-request left in dir.
void RemoveSpoolLeftovers(const std::string& dir);
// Files of a handler's own in the spool folder `dir`, named as spooled
// bodies are, so that the start after a crash removes them with those: a new
// empty file (its descriptor, open for writing, or -1), or a second name for
// the file at `from` (false on failure). Both set errno on failure.
int CreateSpoolFile(const std::string& dir, std::string* path);
// The same from files made ahead (the first call for `dir` starts them):
// for a write that the making of a file would slow.
int TakeSpoolFile(const std::string& dir, std::string* path);
bool LinkIntoSpool(const std::string& dir, const std::string& from, std::string* path);

}  // namespace karuv::http
