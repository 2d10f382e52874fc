// Temporary names of the server's own writes, and the removal at start-up
// of what a killed process left under them. Only a server that has taken
// its port removes them: a second one on a taken port would remove what
// the first is writing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace karuv::core {

// Whether `name` is `prefix`, the six letters or digits that mkstemp puts in
// place of "XXXXXX", then `suffix`: a temporary name of ours.
bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix = "");
// Whether `name` is a temporary of WriteFileAtomic for the file `base`
// ("." + base + ".tmp-XXXXXX"); with an empty `base`, for any file.
bool IsAtomicTempName(std::string_view name, std::string_view base = "");
// Removes the regular files directly in `folder` whose names `leftover`
// accepts; links, folders and everything else stay. Answers how many went
// (0 when the folder cannot be read).
int RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& leftover);
// WriteFileAtomic with the temporary in `temp_folder` (on the file's file
// system), where a sweep looks, rather than beside the file.
bool WriteFileAtomicVia(const std::string& temp_folder, const std::string& path, std::string_view content,
                        unsigned mode, std::string* err);
// The temporary copies of the settings file that a save cut short left
// beside it (each a whole copy, passwordkey included).
void RemoveSettingsLeftovers();

}  // namespace karuv::core
