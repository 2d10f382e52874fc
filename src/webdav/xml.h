// WebDAV request bodies (PROPFIND, PROPPATCH, LOCK) read with expat in
// namespace mode, the XML text escapes, and the lock answer.
//
// The reader is core::XmlReader: UTF-8 and XML 1.0 only, no entity
// declarations, nothing read after the end of the root element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/xml_reader.h"
#include "webdav/locks.h"

namespace karuv::webdav {

inline constexpr const char* kDavNs = "DAV:";

using XmlName = core::XmlName;

struct Property {
  XmlName name;
  std::string lang;
  std::string inner_xml;  // raw XML; empty: no value
};

struct Proppatch {
  bool remove = false;
  std::vector<Property> props;
};

struct Propfind {
  bool allprop = false;
  bool propname = false;
  std::vector<XmlName> prop;
  std::vector<XmlName> include;
};

struct LockInfo {
  bool exclusive = false;
  bool shared = false;
  bool write = false;
  bool any = false;   // an element was read: an empty body is a refresh
  std::string owner;  // raw content of <owner>
};

// Each answers 0 on success, else the HTTP status to answer (400 or 501).
int ReadPropfind(std::string_view body, Propfind* out);
int ReadProppatch(std::string_view body, std::vector<Proppatch>* out);
int ReadLockInfo(std::string_view body, LockInfo* out);

// The XML text rule: & < > " ' tab LF CR escaped, characters outside XML
// and bytes that are no UTF-8 made U+FFFD.
std::string EscapeXml(std::string_view text);
// EscapeXml only when the text holds one of " & ' < >.
std::string EscapeIfMarkup(std::string_view text);

// The lock-discovery body of LOCK; `root` is the mount-relative lock root.
std::string LockInfoBody(const std::string& token, const LockDetails& details, std::string_view root);
// One D:activelock element of that body, as DAV:lockdiscovery also holds it.
std::string ActiveLockXml(const std::string& token, const LockDetails& details, std::string_view root);

}  // namespace karuv::webdav
