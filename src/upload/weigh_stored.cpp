/*
 * Settles an object that is already on the service: its real size goes into the row, or the object
 * is deleted when the drive has no room for it.
 */
#include "upload/weigh_stored.h"

#include <cstdint>

#include "core/log.h"
#include "storage/backend.h"
#include "storage/writes.h"

namespace karuv::transfer {

bool WeighStoredObject(const storage::Backend& be, catalogue::NewItem* row, bool* removed, std::string* msg) {
  int64_t stored = 0;
  std::string why;
  // The row's size stays untouched on either failure. The removed flag is written only when the
  // object is deleted, so the caller must set it to false first.
  if (!storage::StoredObjectSize(be, row->object, &stored, &why)) {
    core::LogLine("读取对象大小失败 " + row->object + " " + why);
    *msg = storage::kErrComplete;
    return false;
  }
  if (!catalogue::HasRoom(be.ctx(), stored)) {
    storage::FileRow gone;
    gone.uid = be.ctx().user_id();
    gone.object = row->object;
    gone.type = "file";
    storage::DeleteForGood(be, {gone}, {});
    *removed = true;
    *msg = catalogue::kErrCapacity;
    return false;
  }
  row->size = stored;
  return true;
}

}  // namespace karuv::transfer
