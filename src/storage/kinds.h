// The storage kinds of a drive and what the file subsystems ask of each:
// one table in kinds.cpp answers every question, so a caller that only asks
// of a kind needs none of the services' clients.
#pragma once

#include <string>
#include <string_view>

#include "storage/drive_context.h"

namespace karuv::storage {

// ---- Kinds ----

// Every decision by kind is a switch without a default or a row of a table
// checked against this list, so a kind added here (before kOther, which
// stays last) stops the build wherever it must be placed.
enum class Kind { kLocal, kOneDrive, kOss, kObs, kUpyun, kS3, kCos, kQiniu, kOther };

// The drive's `type` compared exactly; anything else is kOther.
Kind KindOf(std::string_view type);
bool IsS3Family(Kind kind);
// oss, obs, upyun and the S3 family: content under dated object keys.
bool IsObjectStore(Kind kind);
// `drivetype` of upload replies: "s3" for the whole S3 family, else the kind.
std::string DriveTypeOf(Kind kind);

// What the file subsystems ask of a kind; the table in kinds.cpp alone answers.
//
// One of the eight kinds (others have no client, no links and no uploads).
bool IsSupported(Kind kind);
// The content lies on this server's disk (local): written, moved and copied
// there under the drive's edit, its uploads merged from chunks sent through
// the server.
bool OnServerDisk(Kind kind);
// Served by the server's own routes from its disk; every other kind hands
// out links to the service (signed where the bucket asks for it).
bool ServedByServer(Kind kind);
// The storage keeps the item tree by path (local folders, OneDrive items):
// folders are made on it and renames, moves and the bin are mirrored there.
// Object stores keep flat keys; only the catalogue changes.
bool KeepsTreeByPath(Kind kind);
// A row's object is the item's path on the storage (OneDrive), written anew
// when the catalogue path changes.
bool ObjectIsItemPath(Kind kind);
// Direct uploads go as numbered parts signed per part (OSS, OBS, the S3
// family), whose count the services bound.
bool UploadsInSignedParts(Kind kind);
// A save's copy is made by the service and waited for (OneDrive): it runs
// after the commit, in the background.
bool CopiesAfterCommit(Kind kind);
// Deletions for good go one file per request (Upyun): they run in the
// background once the rows are gone, and folders have nothing to delete.
bool DeletesFileByFile(Kind kind);
// A shared folder's preview list follows the order the visitor asks for
// (OneDrive, the S3 family); on other kinds it is the rows' own order.
bool PreviewListInAskedOrder(Kind kind);
// A list of picture previews carries the names beside the links (local,
// OneDrive); lists of other files carry them on every kind.
bool PicturePreviewsNamed(Kind kind);
// The same of a drive.
bool IsSupported(const DriveContext& ctx);
bool OnServerDisk(const DriveContext& ctx);
bool ServedByServer(const DriveContext& ctx);
bool KeepsTreeByPath(const DriveContext& ctx);
bool ObjectIsItemPath(const DriveContext& ctx);

}  // namespace karuv::storage
