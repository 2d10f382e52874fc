// The size a direct upload to a cloud drive records: the stored object's,
// read from the service, never the one the client declared.
#pragma once

#include <string>

#include "catalogue/items.h"

namespace karuv::storage {
class Backend;
}

namespace karuv::transfer {

// Reads the size of the object `row->object` from the service and sets
// `row->size` to it when the drive has room for it ("保存数据失败" when the
// service does not tell). Past the capacity the object is deleted from the
// service, `*removed` is set and the text is "存储空间容量不足". Runs as the
// place step of RecordNewItem, under the drive's edit, so that completions
// side by side weigh against each other's rows.
bool WeighStoredObject(const storage::Backend& be, catalogue::NewItem* row, bool* removed, std::string* msg);

}  // namespace karuv::transfer
