/*
 * Answers the property questions of PROPFIND and PROPPATCH and writes the answers as a 207 body.
 * The table kLive decides which names exist: Props sorts the asked names by it into a 200 and a
 * 404 propstat, and AllProp runs Props over the listed names plus the extra ones. Value returns
 * finished XML, so text is escaped there and WriteProperty puts it out unchanged. Patch stores
 * nothing and answers each name with 403 or 424. MultistatusWriter opens the root element at the
 * first Write, which must therefore come before Close.
 */
#include "webdav/props.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/files.h"
#include "http/file_server.h"
#include "webdav/locks.h"

namespace karuv::webdav {

namespace {

enum class Live {
  kResourceType,
  kDisplayName,
  kContentLength,
  kLastModified,
  kContentType,
  kETag,
  kSupportedLock,
  kLockDiscovery,
};

struct LiveEntry {
  const char* local;
  bool dir;  // also applies to directories
  Live kind;
};

// The order here is the order of the answers to allprop and propname. Files have all eight,
// folders the five marked true.
constexpr LiveEntry kLive[] = {
    {"resourcetype", true, Live::kResourceType},       {"displayname", true, Live::kDisplayName},
    {"getcontentlength", false, Live::kContentLength}, {"getlastmodified", true, Live::kLastModified},
    {"getcontenttype", false, Live::kContentType},     {"getetag", false, Live::kETag},
    {"supportedlock", true, Live::kSupportedLock},     {"lockdiscovery", true, Live::kLockDiscovery},
};
// Protected but never listed or answered.
constexpr const char* kHidden[] = {"creationdate", "getcontentlanguage"};

// Namespace and name must match exactly, case included. The result points into the static table
// and stays valid.
const LiveEntry* FindLive(const XmlName& n) {
  if (n.space != kDavNs) return nullptr;
  for (const LiveEntry& e : kLive) {
    if (n.local == e.local) return &e;
  }
  return nullptr;
}

// Ignores the dir flag, so getcontentlength is protected on a folder too, although Props answers
// it there with 404.
bool IsProtected(const XmlName& n) {
  if (FindLive(n)) return true;
  if (n.space != kDavNs) return false;
  for (const char* h : kHidden) {
    if (n.local == h) return true;
  }
  return false;
}

std::string Hex(int64_t v) {
  char b[24];
  if (v < 0) {
    // Adding 1 before negating keeps the smallest int64 from overflowing. For -255: -(-254) is
    // 254, plus 1 is 255, written "-ff".
    std::snprintf(b, sizeof b, "-%llx", static_cast<unsigned long long>(-(v + 1)) + 1ULL);
  } else {
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  }
  return b;
}

// A registered type for the name wins; the content is read only without one. False when the file
// cannot be opened or read.
bool ContentType(const Resource& res, std::string* out) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is taken.
  const std::string last = res.name.substr(res.name.rfind('/') + 1);
  if (last.find('.') != std::string::npos) {
    if (auto t = http::RegisteredType(last)) {
      *out = *t;
      return true;
    }
  }
  int fd = -1;
  // During a walk the file is opened from the folder already held, by its own name; otherwise by
  // its full path in the mount.
  if (res.at >= 0) {
    fd = core::OpenReadableAt(res.at, res.info.name, true);
    if (fd < 0) return false;
  } else if (res.dir.Open(res.name, O_RDONLY, 0, &fd) != 0) {
    return false;
  }
  char buf[512];
  size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends. An
  // empty file is sniffed as empty content.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  *out = http::SniffContentType(std::string_view(buf, got));
  return true;
}

// *out becomes the inside of the property's element, so plain text must be escaped here.
bool Value(const Resource& res, Live kind, std::string* out) {
  const FileInfo& info = res.info;
  switch (kind) {
    case Live::kResourceType:
      *out = info.dir ? "<D:collection xmlns:D=\"DAV:\"/>" : "";
      return true;
    // The mount's root shows no name of its own, which keeps the folder's name on disk out of the
    // answer.
    case Live::kDisplayName:
      *out = CleanName(res.name) == "/" ? "" : EscapeXml(info.name);
      return true;
    case Live::kContentLength:
      *out = std::to_string(info.size);
      return true;
    // Division cuts toward zero, so times before 1970 need one second less: -1500000000 ns gives
    // -1, then -2, the second it lies in.
    case Live::kLastModified:
      *out = http::HttpDate(info.mtime_ns / 1000000000 - (info.mtime_ns < 0 && info.mtime_ns % 1000000000 ? 1 : 0));
      return true;
    case Live::kContentType:
      return ContentType(res, out);
    case Live::kETag:
      *out = ETag(info);
      return true;
    case Live::kSupportedLock:
      *out =
          "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
          "<D:locktype><D:write/></D:locktype></D:lockentry>";
      return true;
    case Live::kLockDiscovery:
      // Present, and empty, on a resource that no lock covers.
      *out = res.locks ? (*res.locks)(res.name) : "";
      return true;
  }
  return false;
}

// Leaves out an empty propstat. With both empty, one bare 200 remains, so that the response still
// carries a status.
void Pair(Propstat a, Propstat b, std::vector<Propstat>* out) {
  out->clear();
  if (!a.props.empty()) out->push_back(std::move(a));
  if (!b.props.empty()) out->push_back(std::move(b));
  if (out->empty()) out->push_back(Propstat{{}, 200, {}, {}});
}

// The prefix a property of another namespace declares: the namespace's last
// path element when it is a plain name.
std::string PrefixOf(const std::string& space) {
  // A namespace ending in "/props/" gives the prefix "props". Two namespaces may share a prefix
  // without a clash, because WriteProperty declares it on the property's own element.
  std::string s = space;
  while (!s.empty() && s.back() == '/') s.pop_back();
  s = s.substr(s.rfind('/') + 1);
  // The cast matters: isalpha is undefined for a negative char, which a byte of UTF-8 text can be.
  bool ok = !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') ok = false;
  }
  // D is bound to the DAV: namespace by the root element, and XML reserves prefixes that begin
  // with xml in any case; OR with 0x20 folds a capital letter to its small one.
  if (!ok || s == "D" || (s.size() >= 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l')) {
    return "ns";
  }
  return s;
}

void WriteProperty(const Property& p, std::string* b) {
  std::string tag;
  std::string decl;
  // D needs no declaration here because the root has it. A name without a namespace gets no
  // prefix, and the root sets no default namespace that would claim it.
  if (p.name.space == kDavNs) {
    tag = "D:" + p.name.local;
  } else if (!p.name.space.empty()) {
    const std::string prefix = PrefixOf(p.name.space);
    tag = prefix + ":" + p.name.local;
    decl = " xmlns:" + prefix + "=\"" + EscapeXml(p.name.space) + "\"";
  } else {
    tag = p.name.local;
  }
  *b += "<" + tag + decl;
  if (!p.lang.empty()) *b += " xml:lang=\"" + EscapeXml(p.lang) + "\"";
  *b += ">" + p.inner_xml + "</" + tag + ">";
}

// 1 MiB, handed to the body as its limit for staying in memory.
constexpr size_t kInMemory = 1 << 20;

}  // namespace

// A status not listed gives an empty phrase.
std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 207:
      return "Multi-Status";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

// The quotes are part of the tag. Time 255 and size 16 give "ff10". A change of this form makes
// tags that clients have kept stop matching.
std::string ETag(const FileInfo& info) { return "\"" + Hex(info.mtime_ns) + Hex(info.size) + "\""; }

std::vector<XmlName> PropNames(const FileInfo& info) {
  std::vector<XmlName> names;
  names.reserve(std::size(kLive));
  for (const LiveEntry& e : kLive) {
    if (e.dir || !info.dir) names.push_back({kDavNs, e.local});
  }
  return names;
}

// Keeps the asked order within each propstat. On false *out is untouched.
bool Props(const Resource& res, const std::vector<XmlName>& names, std::vector<Propstat>* out) {
  Propstat found{{}, 200, {}, {}};
  Propstat missing{{}, 404, {}, {}};
  for (const XmlName& n : names) {
    const LiveEntry* e = FindLive(n);
    if (e && (e->dir || !res.info.dir)) {
      Property p;
      p.name = n;
      // One value that cannot be computed fails the whole resource, rather than being reported as
      // missing.
      if (!Value(res, e->kind, &p.inner_xml)) return false;
      found.props.push_back(std::move(p));
    } else {
      missing.props.push_back(Property{n, {}, {}});
    }
  }
  Pair(std::move(found), std::move(missing), out);
  return true;
}

bool AllProp(const Resource& res, const std::vector<XmlName>& include, std::vector<Propstat>* out) {
  std::vector<XmlName> names = PropNames(res.info);
  // Fixed before names grows, so include names are compared with the live ones alone. For a
  // folder, an included getetag is not among them; it is added and answered with 404.
  const size_t live = names.size();
  for (const XmlName& n : include) {
    bool listed = false;
    for (size_t i = 0; i < live; ++i) listed = listed || names[i] == n;
    if (!listed) names.push_back(n);
  }
  return Props(res, names, out);
}

// A first pass looks for protected names, because a single one changes the answer for the rest.
bool Patch(const Dir& dir, const std::string& name, const std::vector<Proppatch>& patches, std::vector<Propstat>* out) {
  bool conflict = false;
  for (const Proppatch& pp : patches) {
    for (const Property& p : pp.props) conflict = conflict || IsProtected(p.name);
  }
  // Setting displayname together with a custom colour gives displayname 403 and colour 424, as the
  // request succeeds or fails as a whole. The resource is not opened for this answer.
  if (conflict) {
    Propstat forbidden{{}, 403, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", {}};
    Propstat dependent{{}, 424, {}, {}};
    for (const Proppatch& pp : patches) {
      for (const Property& p : pp.props) {
        (IsProtected(p.name) ? forbidden : dependent).props.push_back(Property{p.name, {}, {}});
      }
    }
    Pair(std::move(forbidden), std::move(dependent), out);
    return true;
  }
  int fd = -1;
  // Opened just to learn whether it can be; nothing is written, and the descriptor is closed at
  // once.
  int e = dir.Open(name, O_RDWR, 0, &fd);
  // A folder takes the same answer; it only cannot be opened for writing.
  if (e == EISDIR) e = dir.Open(name, O_RDONLY | O_DIRECTORY, 0, &fd);
  if (e != 0) return false;
  ::close(fd);
  Propstat refused{{}, 403, {}, {}};
  for (const Proppatch& pp : patches) {
    for (const Property& p : pp.props) refused.props.push_back(Property{p.name, {}, {}});
  }
  // Unlike Pair, this keeps its one 403 propstat even when the request named no property.
  out->assign(1, std::move(refused));
  return true;
}

// ---- 207 bodies ----

MultistatusWriter::MultistatusWriter() : body_(kInMemory) {}

bool MultistatusWriter::Write(std::string_view href, const std::vector<Propstat>& propstats) {
  // Taken anew at each call, as Flush may have moved the earlier text out of the buffer.
  std::string& b = body_.buf();
  if (!started_) {
    b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    started_ = true;
  }
  b += "<D:response><D:href>";
  // Percent-escaping comes first, on the raw path; the other way round it would work on XML
  // entities instead of the path's own characters.
  b += EscapeXml(http::PathEscape(href));
  b += "</D:href>";
  for (const Propstat& ps : propstats) {
    b += "<D:propstat><D:prop>";
    for (const Property& p : ps.props) WriteProperty(p, &b);
    b += "</D:prop><D:status>HTTP/1.1 " + std::to_string(ps.status) + " " + StatusText(ps.status) + "</D:status>";
    // The error is ready-made XML and goes in raw, while the description is text and is escaped.
    if (!ps.xml_error.empty()) b += "<D:error>" + ps.xml_error + "</D:error>";
    if (!ps.description.empty()) {
      b += "<D:responsedescription>" + EscapeXml(ps.description) + "</D:responsedescription>";
    }
    b += "</D:propstat>";
  }
  b += "</D:response>";
  // False when the text could not be passed on, so the body is then incomplete.
  return body_.Flush();
}

http::Reply MultistatusWriter::Close(std::string_view trailer) {
  body_.buf() += "</D:multistatus>";
  body_.buf() += trailer;
  http::Reply r;
  r.status = 207;
  r.SetHeader("Content-Type", "text/xml; charset=utf-8");
  // If the body cannot be finished, the headers set so far are dropped and a plain 500 replaces
  // the 207, so the client does not take a cut-off body for a full answer.
  if (!body_.Finish(&r)) {
    r.status = 500;
    r.headers.clear();
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = StatusText(500);
  }
  return r;
}

}  // namespace karuv::webdav
