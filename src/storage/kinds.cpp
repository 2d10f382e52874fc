/*
 * Turns a drive's type text into a Kind and answers questions about that kind from one constant
 * table. KindOf searches the table by text; the questions find the row through Of and return one
 * column, except IsSupported, which only compares with kOther. The DriveContext forms run the
 * drive's type text through KindOf first. Nothing here changes at run time, so calls may come in
 * any order.
 */
#include "storage/kinds.h"

#include <array>
#include <cstddef>

namespace karuv::storage {

namespace {

// What each kind answers; a row per kind, kOther last.
struct Traits {
  Kind kind;
  std::string_view type;        // the drive's `type`
  std::string_view drive_type;  // `drivetype` of upload replies
  // Rows fill these flags by position. A flag inserted in the middle shifts the later columns of
  // every row, and the compiler accepts that because they are all bool.
  bool s3_family;
  bool object_store;
  bool on_server_disk;
  bool keeps_tree_by_path;
  bool object_is_item_path;
  bool uploads_in_signed_parts;
  bool copies_after_commit;
  bool deletes_file_by_file;
  bool preview_list_in_asked_order;
  bool picture_previews_named;
};

// clang-format off
constexpr std::array<Traits, 9> kTraits{{
  //        type        drivetype   s3     object disk   tree   item   parts  after  1by1   asked  named
  {Kind::kLocal,    "local",    "local",    false, false, true,  true,  false, false, false, false, false, true},
  {Kind::kOneDrive, "onedrive", "onedrive", false, false, false, true,  true,  false, true,  false, true,  true},
  {Kind::kOss,      "oss",      "oss",      false, true,  false, false, false, true,  false, false, false, false},
  {Kind::kObs,      "obs",      "obs",      false, true,  false, false, false, true,  false, false, false, false},
  {Kind::kUpyun,    "upyun",    "upyun",    false, true,  false, false, false, false, false, true,  false, false},
  {Kind::kS3,       "s3",       "s3",       true,  true,  false, false, false, true,  false, false, true,  false},
  {Kind::kCos,      "cos",      "s3",       true,  true,  false, false, false, true,  false, false, true,  false},
  {Kind::kQiniu,    "qiniu",    "s3",       true,  true,  false, false, false, true,  false, false, true,  false},
  {Kind::kOther,    "",         "",         false, false, false, false, false, false, false, false, false, false},
}};
// clang-format on

// A kind added to the enum, before kOther, needs its row here.
constexpr bool RowsInKindOrder() {
  // A new kind at index 8 moves kOther to 9, but without its own row, row 8 still says kOther;
  // that differs from Kind 8 and the build stops.
  for (size_t i = 0; i < kTraits.size(); ++i) {
    if (kTraits[i].kind != static_cast<Kind>(i)) return false;
  }
  // The loop alone would pass a table cut short before kOther, since the rows that remain would
  // still match their indexes.
  return kTraits.back().kind == Kind::kOther;
}
static_assert(RowsInKindOrder(), "one row per kind, in the order of the enum, kOther last");

const Traits& Of(Kind kind) {
  for (const Traits& t : kTraits) {
    if (t.kind == kind) return t;
  }
  // Reached only for a value outside the table, such as a bad cast; it gets the kOther row, where
  // each flag is false.
  return kTraits.back();
}

}  // namespace

Kind KindOf(std::string_view type) {
  for (const Traits& t : kTraits) {
    if (t.kind != Kind::kOther && t.type == type) return t.kind;
  }
  // The comparison is exact, so "S3" does not match "s3" and ends here.
  return Kind::kOther;
}

bool IsS3Family(Kind kind) { return Of(kind).s3_family; }
bool IsObjectStore(Kind kind) { return Of(kind).object_store; }
// This does not reverse KindOf: kCos gives "s3", which KindOf reads back as kS3.
std::string DriveTypeOf(Kind kind) { return std::string(Of(kind).drive_type); }

bool IsSupported(Kind kind) { return kind != Kind::kOther; }
bool OnServerDisk(Kind kind) { return Of(kind).on_server_disk; }
bool ServedByServer(Kind kind) { return OnServerDisk(kind); }
bool KeepsTreeByPath(Kind kind) { return Of(kind).keeps_tree_by_path; }
bool ObjectIsItemPath(Kind kind) { return Of(kind).object_is_item_path; }
bool UploadsInSignedParts(Kind kind) { return Of(kind).uploads_in_signed_parts; }
bool CopiesAfterCommit(Kind kind) { return Of(kind).copies_after_commit; }
bool DeletesFileByFile(Kind kind) { return Of(kind).deletes_file_by_file; }
bool PreviewListInAskedOrder(Kind kind) { return Of(kind).preview_list_in_asked_order; }
bool PicturePreviewsNamed(Kind kind) { return Of(kind).picture_previews_named; }
bool IsSupported(const DriveContext& ctx) { return IsSupported(KindOf(ctx.kind())); }
bool OnServerDisk(const DriveContext& ctx) { return OnServerDisk(KindOf(ctx.kind())); }
bool ServedByServer(const DriveContext& ctx) { return ServedByServer(KindOf(ctx.kind())); }
bool KeepsTreeByPath(const DriveContext& ctx) { return KeepsTreeByPath(KindOf(ctx.kind())); }
bool ObjectIsItemPath(const DriveContext& ctx) { return ObjectIsItemPath(KindOf(ctx.kind())); }

}  // namespace karuv::storage
