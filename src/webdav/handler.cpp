#include "webdav/handler.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/log.h"
#include "core/text.h"
#include "db/failures.h"
#include "http/file_server.h"
#include "webdav/fs.h"
#include "webdav/props.h"
#include "webdav/sync.h"
#include "webdav/xml.h"

namespace karuv::webdav {

namespace {

Handler& TheHandler() {
  static Handler handler;
  return handler;
}

http::Reply Status(int status) {
  http::Reply r;
  r.status = static_cast<unsigned>(status);
  if (status != 204) {
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = StatusText(status);
  }
  return r;
}

// The item path below the prefix, cleaned; nullopt when the path lies
// outside the prefix.
std::optional<std::string> StripPrefix(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  return CleanName(rest);
}

// The drive's trash folder is no resource over WebDAV: what lies there is
// restored or deleted for good through the bin, and a client writing there
// would break the layout the catalogue keeps of it. It reads as missing.
constexpr std::string_view kTrash = "/trash";

bool Hidden(const Webdav& dav, const std::string& item) {
  const std::string path = CataloguePath(dav, item);
  return path == kTrash || path.starts_with("/trash/");
}

// A request that would make the trash folder's own name is refused as the
// other routes refuse that name; one anywhere else there finds nothing.
int HiddenStatus(const Webdav& dav, const std::string& item, bool creates) {
  return creates && CataloguePath(dav, item) == kTrash ? 403 : 404;
}

struct Url {
  std::string host;
  std::string path;  // decoded
};

// An absolute URL or an absolute path, as Destination and If tags carry
// them; a "#" is part of the path.
bool ParseUrl(std::string_view s, Url* out) {
  Url u;
  size_t scheme = s.find("://");
  if (scheme != std::string_view::npos && s.find('/') > scheme) {
    std::string_view rest = s.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.host = std::string(authority);
    s = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (s.empty() || s[0] != '/') return false;
  s = s.substr(0, s.find('?'));
  if (!http::PercentDecode(s, false, &u.path)) return false;
  *out = std::move(u);
  return true;
}

// The depth of a Depth header: 0, 1 or -1 (infinity); nullopt when invalid.
std::optional<int> ParseDepth(std::string_view s) {
  if (s == "0") return 0;
  if (s == "1") return 1;
  if (s == "infinity") return -1;
  return std::nullopt;
}

struct Request {
  http::Request& http;
  const Webdav& dav;
  const Dir& fs;
  LockSystem& ls;
  std::string item;
  std::string root_key;  // the mount folder as the lock system names it

  std::string Key(const std::string& name) const {
    if (name.empty()) return "";
    return name == "/" ? root_key : root_key + name;
  }
  // The mount-relative form of a lock root.
  std::string Relative(const std::string& key) const {
    if (key == root_key) return "/";
    if (root_key == "/") return key;
    if (key.size() > root_key.size() && key.compare(0, root_key.size(), root_key) == 0 && key[root_key.size()] == '/') {
      return key.substr(root_key.size());
    }
    return key;
  }
};

// Holds the request's locks (the client's, or short ones of its own) until
// destroyed.
class Confirmed {
 public:
  Confirmed() = default;
  explicit Confirmed(std::function<void()> release) : release_(std::move(release)) {}
  Confirmed(Confirmed&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  Confirmed& operator=(Confirmed&& o) noexcept {
    std::swap(release_, o.release_);
    return *this;
  }
  ~Confirmed() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// How long a write waits for another request's short lock before it is
// refused as locked: such a lock lasts one request's disk and catalogue work.
constexpr auto kInternalLockWait = std::chrono::seconds(5);

// Short zero-depth locks of the request's own on each name that is not
// empty, so no other writer reaches them while the request runs. On a
// refusal none is kept and `*busy` is the name refused.
int TakeTemporary(const Request& r, Clock::time_point now, const std::vector<std::string>& names,
                  std::vector<std::string>* tokens, std::string* busy) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    LockDetails d;
    d.root = r.Key(name);
    d.zero_depth = true;
    d.internal = true;
    std::string token;
    const LockError e = r.ls.Create(now, std::move(d), &token);
    if (e != LockError::kNone) {
      for (auto t = tokens->rbegin(); t != tokens->rend(); ++t) r.ls.Unlock(now, *t, "/");
      tokens->clear();
      *busy = name;
      return e == LockError::kLocked ? 423 : 500;
    }
    tokens->push_back(std::move(token));
  }
  return 0;
}

Confirmed ReleaseAll(LockSystem& ls, std::vector<std::string> temporary, std::function<void()> confirmed) {
  return Confirmed([&ls, temporary = std::move(temporary), confirmed = std::move(confirmed)] {
    for (auto t = temporary.rbegin(); t != temporary.rend(); ++t) ls.Unlock(Clock::now(), *t, "/");
    if (confirmed) confirmed();
  });
}

bool SameTag(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The If header: a list holds when each of its
// conditions holds for the resource it names (the tagged one, else the
// request's), and the header holds when one list does. A token that appears
// anywhere in a header that holds is submitted (`submitted`). 0, or the
// refusal.
int EvaluateIf(const Request& r, Clock::time_point now, std::set<std::string>* submitted) {
  std::vector<IfList> lists;
  if (!ParseIfHeader(r.http.Header("If"), &lists)) return 400;
  bool holds = false;
  for (const IfList& l : lists) {
    for (const Condition& c : l.conditions) {
      if (!c.token.empty()) submitted->insert(c.token);
    }
  }
  for (const IfList& l : lists) {
    std::string name = r.item;
    if (!l.resource_tag.empty()) {
      Url u;
      // A list about another server's resource holds for none of ours.
      if (!ParseUrl(l.resource_tag, &u) || (!u.host.empty() && u.host != r.http.Header("Host"))) continue;
      auto stripped = StripPrefix(u.path);
      if (!stripped) return 404;
      name = *stripped;
    }
    const std::vector<ActiveLock> locks = r.ls.Covering(now, r.Key(name));
    FileInfo info;
    const bool exists = !Hidden(r.dav, name) && r.fs.Stat(name, &info) == 0;
    const std::string etag = exists ? ETag(info) : "";
    bool all = true;
    for (const Condition& c : l.conditions) {
      bool met = false;
      if (!c.token.empty()) {
        for (const ActiveLock& a : locks) met = met || a.token == c.token;
      } else {
        met = exists && SameTag(c.etag, etag);
      }
      all = all && met != c.negate;
    }
    holds = holds || all;
  }
  return holds ? 0 : 412;
}

// The locks of a writing request on `src` and `dst` (either may be empty):
// a name that a lock covers needs that lock's token in the If header (423
// without it), a name without a lock gets a short one of the request's own.
// A refusal for another request's short lock names it in `*busy`.
int ConfirmLocksNow(const Request& r, const std::string& src, const std::string& dst, Confirmed* held,
                    std::string* busy) {
  const auto now = Clock::now();
  std::set<std::string> submitted;
  if (r.http.HasHeader("If")) {
    if (int s = EvaluateIf(r, now, &submitted); s != 0) return s;
  }
  std::vector<std::string> locked;
  std::vector<std::string> free;
  std::vector<Condition> tokens;
  for (const std::string& name : {src, dst}) {
    if (name.empty()) continue;
    const std::vector<ActiveLock> locks = r.ls.Covering(now, r.Key(name));
    if (locks.empty()) {
      free.push_back(name);
      continue;
    }
    bool offered = false;
    bool internal = true;
    for (const ActiveLock& a : locks) {
      internal = internal && a.details.internal;
      if (!submitted.count(a.token)) continue;
      offered = true;
      tokens.push_back(Condition{false, a.token, {}});
    }
    if (!offered) {
      if (internal) *busy = name;
      return 423;
    }
    locked.push_back(name);
  }
  std::function<void()> release;
  if (!locked.empty()) {
    const std::string n1 = locked.size() > 1 ? r.Key(locked[1]) : "";
    const LockError e = r.ls.Confirm(now, r.Key(locked[0]), n1, tokens, &release);
    // A lock another request of its holder works under stays its own.
    if (e == LockError::kConfirmationFailed) return 423;
    if (e != LockError::kNone) return 500;
  }
  std::vector<std::string> temporary;
  if (int s = TakeTemporary(r, now, free, &temporary, busy); s != 0) {
    if (release) release();
    return s;
  }
  *held = ReleaseAll(r.ls, std::move(temporary), std::move(release));
  return 0;
}

// As ConfirmLocksNow, waiting a while for other requests' short locks: they
// are no client's, so meeting one is being busy, not locked. Nothing is held
// while it waits, so two writers that need each other's names cannot stall.
int ConfirmLocks(const Request& r, const std::string& src, const std::string& dst, Confirmed* held) {
  const auto deadline = Clock::now() + kInternalLockWait;
  for (;;) {
    std::string busy;
    const int s = ConfirmLocksNow(r, src, dst, held, &busy);
    if (s != 423 || busy.empty() || !r.ls.AwaitInternal(r.Key(busy), true, deadline)) return s;
  }
}

// The conditional headers (If-Match and the others) on a write, against the resource as
// it is now (a missing one has no tag for If-Match to meet): 0 or 412.
int WritePreconditions(const Request& r, const std::string& name) {
  const http::Request& req = r.http;
  if (!req.HasHeader("If-Match") && !req.HasHeader("If-None-Match") && !req.HasHeader("If-Unmodified-Since")) {
    return 0;
  }
  FileInfo info;
  if (r.fs.Stat(name, &info) != 0) return req.HasHeader("If-Match") ? 412 : 0;
  const int64_t mtime = info.mtime_ns / 1000000000;
  return static_cast<int>(http::CheckPreconditions(req, mtime, ETag(info)));
}

http::Reply Options(const Request& r) {
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  FileInfo info;
  if (!r.dav.empty() && !Hidden(r.dav, r.item) && r.fs.Stat(r.item, &info) == 0) {
    allow = info.dir ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                     : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  }
  http::Reply rep;
  rep.SetHeader("Allow", allow);
  rep.SetHeader("DAV", "1, 2");
  rep.SetHeader("MS-Author-Via", "DAV");
  return rep;
}

bool TagListMatches(std::string_view list, const std::string& etag) {
  for (const std::string& t : core::Split(list, ',')) {
    std::string_view v = core::Trim(t);
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v == "*" || v == etag) return true;
  }
  return false;
}

http::Reply Get(const Request& r) {
  int fd = -1;
  if (r.fs.Open(r.item, O_RDONLY, 0, &fd) != 0) return Status(404);
  FileInfo info;
  if (StatFd(fd, r.item, &info) != 0) {
    ::close(fd);
    return Status(404);
  }
  if (info.dir) {
    ::close(fd);
    return Status(405);
  }
  const std::string etag = ETag(info);
  http::Request& req = r.http;
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // Entity tags are ours to compare; dates are left to the file server.
  if (req.HasHeader("If-Match")) {
    const bool match = TagListMatches(req.Header("If-Match"), etag);
    req.headers.erase("If-Match");
    req.headers.erase("If-Unmodified-Since");
    if (!match) {
      ::close(fd);
      return Status(412);
    }
  }
  if (req.HasHeader("If-None-Match")) {
    const bool match = TagListMatches(req.Header("If-None-Match"), etag);
    req.headers.erase("If-None-Match");
    req.headers.erase("If-Modified-Since");
    if (match) {
      ::close(fd);
      http::Reply rep;
      rep.status = get_or_head ? 304 : 412;
      rep.SetHeader("ETag", etag);
      return rep;
    }
  }
  if (std::string_view ir = req.Header("If-Range"); !ir.empty() && ir.front() == '"') {
    if (ir != etag) req.headers.erase("Range");
    req.headers.erase("If-Range");
  }
  http::ServeOptions opts;
  opts.inline_user_content = true;
  http::Reply rep = http::ServeOpenFile(req, fd, info.name, opts);
  rep.SetHeader("ETag", etag);
  return rep;
}

http::Reply Put(const Request& r) {
  // A partial PUT would store the fragment as the whole file.
  if (r.http.HasHeader("Content-Range")) return Status(400);
  Confirmed held;
  if (int s = ConfirmLocks(r, r.item, "", &held); s != 0) return Status(s);
  if (int s = WritePreconditions(r, r.item); s != 0) return Status(s);
  std::string etag;
  const int s = PutFile(r.dav, r.fs, r.item, r.http, &etag);
  http::Reply rep = Status(s);
  if (s == 201 || s == 204) rep.SetHeader("ETag", etag);
  return rep;
}

http::Reply Mkcol(const Request& r) {
  Confirmed held;
  if (int s = ConfirmLocks(r, r.item, "", &held); s != 0) return Status(s);
  auto length = core::ParseInt(r.http.Header("Content-Length"));
  if ((length && *length > 0) || !r.http.body.empty() || !r.http.body_file.empty()) return Status(415);
  return Status(MakeCollection(r.dav, r.fs, r.item));
}

http::Reply Delete(const Request& r) {
  Confirmed held;
  if (int s = ConfirmLocks(r, r.item, "", &held); s != 0) return Status(s);
  if (int s = WritePreconditions(r, r.item); s != 0) return Status(s);
  return Status(DeleteItem(r.dav, r.fs, r.item));
}

http::Reply CopyMove(const Request& r) {
  std::string_view hdr = r.http.Header("Destination");
  Url u;
  if (hdr.empty() || !ParseUrl(hdr, &u)) return Status(400);
  if (!u.host.empty() && u.host != r.http.Header("Host")) return Status(502);
  if (!u.path.starts_with(kPrefix)) return Status(404);
  if (u.path.size() == kPrefix.size()) return Status(502);
  auto dst = StripPrefix(u.path);
  if (!dst) return Status(404);
  if (Hidden(r.dav, *dst)) return Status(HiddenStatus(r.dav, *dst, true));
  const std::string& src = r.item;
  if (*dst == src) return Status(403);
  // An absent Overwrite header means T.
  const bool overwrite = r.http.Header("Overwrite") != "F";
  Confirmed held;
  if (r.http.method == "COPY") {
    if (int s = ConfirmLocks(r, "", *dst, &held); s != 0) return Status(s);
    if (int s = WritePreconditions(r, src); s != 0) return Status(s);
    int depth = -1;
    if (r.http.HasHeader("Depth")) {
      auto d = ParseDepth(r.http.Header("Depth"));
      if (!d || *d == 1) return Status(400);
      depth = *d;
    }
    FileInfo info;
    if (int e = r.fs.Stat(src, &info); e != 0) return Status(e == ENOENT || e == ENOTDIR ? 404 : 400);
    return Status(CopyItem(r.dav, r.fs, src, *dst, overwrite, depth));
  }
  if (int s = ConfirmLocks(r, src, *dst, &held); s != 0) return Status(s);
  if (int s = WritePreconditions(r, src); s != 0) return Status(s);
  if (r.http.HasHeader("Depth") && r.http.Header("Depth") != "infinity") return Status(400);
  return Status(MoveItem(r.dav, r.fs, src, *dst, overwrite));
}

http::Reply Lock(const Request& r) {
  Duration timeout;
  if (!ParseTimeout(r.http.Header("Timeout"), &timeout)) return Status(400);
  std::string body;
  if (!r.http.ReadBody(&body)) return Status(400);
  LockInfo li;
  if (int s = ReadLockInfo(body, &li); s != 0) return Status(s);
  const auto now = Clock::now();
  std::string token;
  LockDetails details;
  bool created = false;
  if (!li.any) {
    std::vector<IfList> lists;
    if (!r.http.HasHeader("If") || !ParseIfHeader(r.http.Header("If"), &lists)) return Status(400);
    if (lists.size() != 1 || lists[0].conditions.size() != 1) return Status(400);
    token = lists[0].conditions[0].token;
    LockError e = r.ls.Refresh(now, token, timeout, r.root_key, &details);
    if (e == LockError::kNoSuchLock) return Status(412);
    if (e != LockError::kNone) return Status(500);
  } else {
    int depth = -1;
    if (r.http.HasHeader("Depth")) {
      auto d = ParseDepth(r.http.Header("Depth"));
      if (!d || *d == 1) return Status(400);
      depth = *d;
    }
    details.root = r.Key(r.item);
    details.duration = timeout;
    details.owner_xml = li.owner;
    details.zero_depth = depth == 0;
    LockError e = r.ls.Create(now, details, &token);
    const auto deadline = now + kInternalLockWait;
    while (e == LockError::kLocked && r.ls.AwaitInternal(details.root, details.zero_depth, deadline)) {
      e = r.ls.Create(Clock::now(), details, &token);
    }
    if (e == LockError::kLocked) return Status(423);
    if (e != LockError::kNone) return Status(500);
    FileInfo info;
    if (r.fs.Stat(r.item, &info) != 0) {
      if (int s = CreateLockedFile(r.dav, r.fs, r.item); s != 201) {
        r.ls.Unlock(now, token, "/");
        return Status(s);
      }
      created = true;
    }
  }
  http::Reply rep;
  rep.status = created ? 201 : 200;
  if (li.any) rep.SetHeader("Lock-Token", "<" + token + ">");
  rep.SetHeader("Content-Type", "application/xml; charset=utf-8");
  rep.body = LockInfoBody(token, details, r.Relative(CleanName(details.root)));
  return rep;
}

http::Reply Unlock(const Request& r) {
  std::string_view t = r.http.Header("Lock-Token");
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return Status(400);
  switch (r.ls.Unlock(Clock::now(), std::string(t.substr(1, t.size() - 2)), r.root_key)) {
    case LockError::kNone:
      return Status(204);
    case LockError::kLocked:
      return Status(423);
    case LockError::kNoSuchLock:
      return Status(409);
    default:
      return Status(500);
  }
}

std::string Href(const std::string& name, bool dir) {
  std::string href = name == "/" ? std::string(kPrefix) : std::string(kPrefix) + name;
  if (dir) href += "/";
  return href;
}

http::Reply HandlePropfind(const Request& r) {
  FileInfo info;
  if (int e = r.fs.Stat(r.item, &info); e != 0) return Status(e == ENOENT || e == ENOTDIR ? 404 : 405);
  int depth = -1;
  if (r.http.HasHeader("Depth")) {
    auto d = ParseDepth(r.http.Header("Depth"));
    if (!d) return Status(400);
    depth = *d;
  }
  std::string body;
  if (!r.http.ReadBody(&body)) return Status(400);
  Propfind pf;
  if (int s = ReadPropfind(body, &pf); s != 0) return Status(s);
  MultistatusWriter mw;
  const LockDiscovery discover = [&r](const std::string& name) {
    std::string xml;
    for (const ActiveLock& a : r.ls.Covering(Clock::now(), r.Key(name))) {
      xml += ActiveLockXml(a.token, a.details, r.Relative(CleanName(a.details.root)));
    }
    return xml;
  };
  const auto visit = [&](const std::string& name, const FileInfo& fi, int at, int err) {
    if (Hidden(r.dav, name)) return Visit::kSkipDir;
    if (err != 0) return Visit::kFail;
    const Resource res{r.fs, name, fi, at, &discover};
    std::vector<Propstat> pstats;
    if (pf.propname) {
      Propstat ps;
      for (XmlName& n : PropNames(fi)) ps.props.push_back(Property{std::move(n), {}, {}});
      pstats.push_back(std::move(ps));
    } else if (pf.allprop) {
      if (!AllProp(res, pf.include, &pstats)) return Visit::kFail;
    } else if (!Props(res, pf.prop, &pstats)) {
      return Visit::kFail;
    }
    return mw.Write(Href(name, fi.dir), pstats) ? Visit::kContinue : Visit::kFail;
  };
  const bool walked = WalkFS(r.fs, depth, r.item, info, visit);
  if (!mw.started()) return Status(500);
  return mw.Close(walked ? "" : StatusText(500));
}

http::Reply HandleProppatch(const Request& r) {
  Confirmed held;
  if (int s = ConfirmLocks(r, r.item, "", &held); s != 0) return Status(s);
  FileInfo info;
  if (int e = r.fs.Stat(r.item, &info); e != 0) return Status(e == ENOENT || e == ENOTDIR ? 404 : 405);
  std::string body;
  if (!r.http.ReadBody(&body)) return Status(400);
  std::vector<Proppatch> patches;
  if (int s = ReadProppatch(body, &patches); s != 0) return Status(s);
  std::vector<Propstat> pstats;
  if (!Patch(r.fs, r.item, patches, &pstats)) return Status(500);
  MultistatusWriter mw;
  if (!mw.Write(r.http.path, pstats)) return Status(500);
  return mw.Close();
}

std::string LockRoot(const Webdav& dav) {
  if (dav.empty()) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dav.webdavpath, ec);
  return CleanName(ec ? dav.webdavpath : p.lexically_normal().string());
}

}  // namespace

http::Reply Handler::ServeHTTP(http::Request& req, const Webdav& mount) {
  auto item = StripPrefix(req.path);
  if (!item) return Status(404);
  const Dir fs(mount.userdir, mount.path);
  Request r{req, mount, fs, locks_, *item, LockRoot(mount)};
  const std::string& m = req.method;
  // A full database is told from the failures of this request alone.
  db::ForgetFailure();
  try {
    if (m == "OPTIONS") return Options(r);
    if (mount.empty()) return Status(404);
    if (Hidden(mount, *item)) return Status(HiddenStatus(mount, *item, m == "MKCOL" || m == "PUT" || m == "LOCK"));
    if (m == "GET" || m == "HEAD" || m == "POST") return Get(r);
    if (m == "DELETE") return Delete(r);
    if (m == "PUT") return Put(r);
    if (m == "MKCOL") return Mkcol(r);
    if (m == "COPY" || m == "MOVE") return CopyMove(r);
    if (m == "LOCK") return Lock(r);
    if (m == "UNLOCK") return Unlock(r);
    if (m == "PROPFIND") return HandlePropfind(r);
    if (m == "PROPPATCH") return HandleProppatch(r);
  } catch (const std::exception& e) {
    core::LogLine("webdav " + m + " " + *item + ": " + e.what());
    const auto* engine = dynamic_cast<const SQLite::Exception*>(&e);
    return Status(engine != nullptr && (engine->getErrorCode() & 0xff) == SQLITE_FULL ? 507 : 500);
  }
  return Status(400);
}

void InitWebDAV() { TheHandler(); }

http::Reply ServeWebDAV(http::Request& req) { return TheHandler().ServeHTTP(req, MountOf(req)); }

}  // namespace karuv::webdav
