// The live properties of the "DAV:" namespace, the property operations of
// PROPFIND and PROPPATCH, and the writer of 207 Multi-Status bodies.
// Files of a mount keep no dead properties.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/spill_body.h"
#include "webdav/fs.h"
#include "webdav/xml.h"

namespace karuv::webdav {

struct Propstat {
  std::vector<Property> props;
  int status = 200;
  std::string xml_error;  // raw XML inside <D:error>
  std::string description;
};

// The reason phrase of a status, with WebDAV's own codes.
std::string StatusText(int status);

// The content of DAV:lockdiscovery for a path of the mount.
using LockDiscovery = std::function<std::string(const std::string& name)>;

// A resource whose properties are asked: `name` is its path in the mount,
// `at` the open folder holding it as a walk met it (-1: reached by name).
struct Resource {
  const Dir& dir;
  const std::string& name;
  const FileInfo& info;
  int at = -1;
  const LockDiscovery* locks = nullptr;  // none: no lock is shown
};

// The names of the live properties that apply to the resource.
std::vector<XmlName> PropNames(const FileInfo& info);
// The values of `names` for the resource: a found and a not-found
// propstat. False when a value cannot be computed.
bool Props(const Resource& res, const std::vector<XmlName>& names, std::vector<Propstat>* out);
// Every live property plus the include names.
bool AllProp(const Resource& res, const std::vector<XmlName>& include, std::vector<Propstat>* out);
// PROPPATCH of a resource: protected names refused (403, the others 424),
// and since no dead properties are kept, every other name 403. False when
// the resource cannot be opened for writing.
bool Patch(const Dir& dir, const std::string& name, const std::vector<Proppatch>& patches, std::vector<Propstat>* out);

// The entity tag: quoted hex of the modification time in nanoseconds and of
// the size.
std::string ETag(const FileInfo& info);

// Streams one 207 body: small ones stay in memory, larger ones go to an
// unnamed file under tmp, so a PROPFIND of a large tree holds none of it.
class MultistatusWriter {
 public:
  MultistatusWriter();

  // One D:response with one href (a path, escaped here) and its propstats.
  bool Write(std::string_view href, const std::vector<Propstat>& propstats);
  bool started() const { return started_; }
  // The 207 reply (root closed, `trailer` appended after it); only once
  // started.
  http::Reply Close(std::string_view trailer = {});

 private:
  http::SpillingBody body_;
  bool started_ = false;
};

}  // namespace karuv::webdav
