/*
 * Turns a drive context into the service client its kind needs, or into a failure text. Open fills
 * a local Backend and moves it to the caller only at the end, so a failed call leaves the caller's
 * object as it was. The COS configuration is put together on each call of cos() from the copied
 * drive, so it has no step in Open.
 */
#include "storage/backend.h"

#include <utility>

#include "storage/links.h"

namespace karuv::storage {

// ---- Client set-up ----

bool Backend::Open(const DriveContext& ctx, Use use, Backend* out, std::string* err) {
  Backend be;
  be.ctx_ = ctx;
  be.kind_ = KindOf(ctx.kind());
  const Drive& d = ctx.drive;
  std::string client_err;
  // List views sign covers only on private OSS and OBS buckets; public covers
  // and the COS and Qiniu links are built without a client.
  const bool list = use == Use::kList;
  // True for kRequest and kUpload whatever the alc; for kList only when CoversUnsigned refuses it.
  const bool needs_signer = !list || !CoversUnsigned(d.alc);
  switch (be.kind_) {
    case Kind::kOss: {
      if (!needs_signer) break;
      oss::Config c{d.endpoint, d.accesskeyid, d.accesskeysecret, d.bucket};
      if (!oss::Client::New(c, &be.oss_, &client_err)) {
        *err = kErrOssClient;
        return false;
      }
      if (!be.oss_.CheckBucket(&client_err)) {
        // A list view carries on with covers_off_ set, so one bad bucket name does not cost the
        // user the whole listing.
        if (use == Use::kList) {
          be.covers_off_ = true;
        } else {
          *err = use == Use::kUpload ? kErrOssBucketUpload : kErrOssBucket;
          return false;
        }
      }
      break;
    }
    case Kind::kObs: {
      if (!needs_signer) break;
      obs::Config c{d.endpoint, d.accesskeyid, d.accesskeysecret, d.bucket};
      if (!obs::Client::New(c, &be.obs_, &client_err)) {
        *err = kErrObsClient;
        return false;
      }
      break;
    }
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu: {
      // In a list view s3_ stays default-constructed, so code holding a kList backend must not
      // sign with s3().
      if (list) break;
      s3::Config c;
      c.endpoint = d.endpoint;
      c.region = d.region;
      c.accesskeyid = d.accesskeyid;
      c.accesskeysecret = d.accesskeysecret;
      c.bucket = d.bucket;
      if (!s3::Client::New(c, &be.s3_, &client_err)) {
        *err = kErrS3Client;
        return false;
      }
      break;
    }
    case Kind::kUpyun:
      be.upyun_ = upyun::ConfigFromPolicy(d.bucket, d.accesskeyid, d.accesskeysecret, d.endpoint);
      break;
    case Kind::kOneDrive: {
      // The id is 0 when the drive's ployid matches no policy row; such a drive stops here, before
      // a client is built from an empty policy.
      if (ctx.ploy.id == 0 || ctx.ploy.name != "onedrive") {
        *err = kErrOneDrivePolicy;
        return false;
      }
      be.graph_ = onedrive::NewClient(ctx.ploy, &client_err);
      if (!be.graph_) {
        *err = kErrOneDriveClient;
        return false;
      }
      break;
    }
    case Kind::kLocal:
    case Kind::kOther:
      break;
  }
  *out = std::move(be);
  return true;
}

cos::Config Backend::cos() const {
  const Drive& d = ctx_.drive;
  return cos::Config{d.bucket, d.region, d.accesskeyid, d.accesskeysecret};
}

}  // namespace karuv::storage
