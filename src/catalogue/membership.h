// Whether an item lies in a folder: the parent chain of live rows, walked
// up from the item.
#pragma once

#include <string_view>

namespace karuv::catalogue {

// True when `fileid` is `sharefileid` or lies below it among live rows of
// karuv_files (panduanlibfolder: karuv_libfiles). The walk gives up (false)
// after 1000 levels or at a folder met twice.
bool panduanfolder(std::string_view fileid, std::string_view sharefileid);
bool panduanlibfolder(std::string_view fileid, std::string_view sharefileid);

}  // namespace karuv::catalogue
