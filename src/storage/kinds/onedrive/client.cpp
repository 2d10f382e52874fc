/*
 * Talks to OneDrive through Microsoft Graph: signs in, looks up, uploads, copies, moves and
 * deletes items, and turns JSON replies into records. Operations build an address with URL() and
 * send it through Request(), which first brings the access token up to date; PutContent() sends by
 * itself and relies on its callers having done so. The token state is guarded by mu_ and shared
 * with other clients of the same application id through the global cache. Functions return false
 * with a text in err, and cancellation arrives through the Context handed to each fetch.
 */
#include "storage/kinds/onedrive/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "core/cache_store.h"
#include "core/files.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "http/fetch.h"
#include "storage/drive_context.h"
#include "storage/kinds/onedrive/decode.h"
#include "storage/sealed.h"

namespace karuv::storage::onedrive {

namespace json = boost::json;

namespace {

constexpr long kRequestTimeout = 300;
constexpr long kSimpleUploadTimeout = 150;
// Also bounds how long other users of a client can wait, because UpdateCredential holds mu_ during
// the token request.
constexpr long kTokenTimeout = 30;

constexpr std::string_view kLiveHost = "login.live.com";
constexpr std::string_view kChinaHost = "login.chinacloudapi.cn";
constexpr std::string_view kGlobalHost = "login.microsoftonline.com";

// Removes one slash at most: "/a" becomes "a", but "//a" becomes "/a". CleanPath later drops the
// empty segments that remain in an address.
std::string_view TrimOneSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

bool IsLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The high four bits give the first digit and the low four the second, so '#' (0x23) becomes
// "%23". The byte must be unsigned, or bytes of UTF-8 text from 0x80 up would index outside the
// table.
void AppendHex(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Compares ASCII ranges directly, so the result doesn't depend on the locale and bytes of
// multi-byte characters are always escaped.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Form encoding of one value: unreserved bytes stay, blanks become "+".
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // For example "offline_access files.readwrite.all" becomes
    // "offline_access+files.readwrite.all", and a literal '+' becomes "%2B", so the two stay
    // distinct.
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

// Keys must be given in sorted order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += FormEscape(k);
    out += '=';
    out += FormEscape(v);
  }
  return out;
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// The failure of a non-2xx Graph reply: its error message, or the decoding error.
std::string GraphFailure(const http::FetchResult& res) {
  json::value v;
  std::string err;
  // Valid JSON that isn't an object leaves err empty, so the text is made up here in the style of
  // a decoding error. A body that doesn't parse returns the parser's own text.
  if (!core::JsonDecode(res.body, &v, &err) || !v.is_object()) {
    core::PrintLine("Onedrive返回未知响应[" + res.body + "]");
    return err.empty() ? "json: cannot unmarshal " + std::string(KindName(v)) + " into RespError" : err;
  }
  std::string message;
  // Each level is checked for its kind before use, since a proxy or gateway may answer with JSON
  // of another shape. Without a message the status is reported, such as "HTTP 503".
  if (const json::value* e = v.as_object().if_contains("error"); e && e->is_object()) {
    if (const json::value* m = e->as_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  if (message.empty()) message = "HTTP " + std::to_string(res.status);
  return message;
}

// Fills a local record and moves it out only when the whole reply decoded, so a failure leaves
// *out as the caller had it. The decoder's state is checked once after the reads instead of after
// each one.
bool DecodeFileInfo(std::string_view body, FileInfo* out, std::string* err) {
  FileInfo f;
  Decoder d;
  if (!d.Parse(body, "FileInfo")) {
    *err = d.error();
    return false;
  }
  d.Str("id", &f.id).Str("name", &f.name).U64("size", &f.size);
  d.Obj("image", [&](Decoder& s) { s.I64("height", &f.image.height).I64("width", &f.image.width); });
  d.Obj("parentReference", [&](Decoder& s) {
    s.Str("path", &f.parent_reference.path).Str("name", &f.parent_reference.name).Str("id", &f.parent_reference.id);
  });
  d.Str("@microsoft.graph.downloadUrl", &f.download_url);
  d.Obj("file", [&](Decoder& s) { s.Str("mimeType", &f.file.mime_type); });
  // Taken from the result for the "folder" member, not from the child count, because an empty
  // folder also has a count of 0. EnsureFolder relies on this flag to tell a folder from a file.
  f.is_folder = d.Obj("folder", [&](Decoder& s) { s.I64("childCount", &f.folder.child_count); });
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  *out = std::move(f);
  return true;
}

bool DecodeUploadResult(std::string_view body, UploadResult* out, std::string* err) {
  UploadResult r;
  Decoder d;
  if (!d.Parse(body, "UploadResult")) {
    *err = d.error();
    return false;
  }
  d.Str("id", &r.id).Str("name", &r.name).U64("size", &r.size);
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  // A null out means the caller doesn't want the record; the reply must still decode for the call
  // to succeed.
  if (out) *out = std::move(r);
  return true;
}

bool DecodeSession(std::string_view body, UploadSessionResponse* out, std::string* err) {
  UploadSessionResponse r;
  Decoder d;
  if (!d.Parse(body, "UploadSessionResponse")) {
    *err = d.error();
    return false;
  }
  d.Str("@odata.context", &r.odata_context)
      .Str("expirationDateTime", &r.expiration_date_time)
      .StrList("nextExpectedRanges", &r.next_expected_ranges)
      .Str("uploadUrl", &r.upload_url);
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  // Upload passes null here through UploadChunk: it works out the next range itself and only needs
  // to know that the reply is a valid session.
  if (out) *out = std::move(r);
  return true;
}

// expires_in comes out as the lifetime in seconds that the server sent. UpdateCredential turns it
// into a point in time before it stores the credential; code using ObtainToken directly must not
// compare it with the clock.
bool DecodeCredential(std::string_view body, Credential* out, std::string* err) {
  Credential c;
  Decoder d;
  if (!d.Parse(body, "Credential")) {
    *err = d.error();
    return false;
  }
  // Older token endpoints send the lifetime as a decimal text.
  d.Str("token_type", &c.token_type)
      .I64("expires_in", &c.expires_in, /*text_ok=*/true)
      .Str("scope", &c.scope)
      .Str("access_token", &c.access_token)
      .Str("refresh_token", &c.refresh_token)
      .Str("user_id", &c.user_id);
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  *out = std::move(c);
  return true;
}

// The token endpoint's refusal: its error_description.
std::string OAuthFailure(const http::FetchResult& res) {
  Decoder d;
  // The texts are tried from the most to the least specific: the description, then the short error
  // code, then the bare HTTP status. A body that can't be decoded yields the decoding error
  // instead.
  if (!d.Parse(res.body, "OAuthError")) return d.error();
  std::string type, description, correlation;
  d.Str("error", &type).Str("error_description", &description).Str("correlation_id", &correlation);
  if (!d.ok()) return d.error();
  if (!description.empty()) return description;
  return type.empty() ? "HTTP " + std::to_string(res.status) : type;
}

}  // namespace

// ---- options, readers, records ----

Option WithCode(std::string code) {
  // The captured text is const inside the lambda, so each application copies it and the same
  // option can be applied more than once.
  return [code = std::move(code)](Options* o) { o->code = code; };
}
Option WithRefreshToken(std::string token) {
  return [token = std::move(token)](Options* o) { o->refresh_token = token; };
}
Option WithConflictBehavior(std::string behavior) {
  return [behavior = std::move(behavior)](Options* o) { o->conflict_behavior = behavior; };
}
// Options run in list order on a default record, so a later one overrides an earlier one that sets
// the same field. Empty ones are skipped.
Options ApplyOptions(const std::vector<Option>& opts) {
  Options o;
  for (const Option& f : opts) {
    if (f) f(&o);
  }
  return o;
}

// Looks only at the first thumbnail set and only for the size that GetThumbnails asks for. No set,
// or a set without that size, gives an empty text.
std::string ThumbResponse::CoverURL() const {
  if (value.empty()) return "";
  for (const auto& [size, url] : value.front()) {
    if (size == "c250x250_crop") return url;
  }
  return "";
}

bool StringReader::Read(char* buf, size_t n, std::string* err) {
  // pos_ never passes the end of data_, so the subtraction can't wrap around. A read that asks for
  // too much copies nothing and leaves the position where it was.
  if (data_.size() - pos_ < n) {
    *err = "unexpected EOF";
    return false;
  }
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

// A constructor can't return the failure, so the errno text is kept at once, before another call
// can overwrite it, and Read reports it later.
FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = core::OpenReadable(path);
  if (fd_ < 0) open_error_ = std::strerror(errno);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::Read(char* buf, size_t n, std::string* err) {
  if (fd_ < 0) {
    *err = open_error_;
    return false;
  }
  size_t got = 0;
  while (got < n) {
    // pread takes the offset as an argument, so pos_ alone decides what is read and the
    // descriptor's own position plays no part. It may return fewer bytes than asked, hence the
    // loop; a signal before any data (EINTR) just repeats the call.
    ssize_t r = ::pread(fd_, buf + got, n - got, pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = std::strerror(errno);
      return false;
    }
    // End of file before n bytes were read, for instance because the file shrank after its size
    // was taken. The bytes read so far stay counted in pos_.
    if (r == 0) {
      *err = "unexpected EOF";
      return false;
    }
    got += static_cast<size_t>(r);
    pos_ += r;
  }
  return true;
}

// Describes the next n bytes by path and offset without reading them, and advances the same pos_
// that Read uses, so both can be mixed in order. An unopened file answers false, which sends the
// callers on to Read and its stored open error.
bool FileReader::NextRegion(int64_t n, http::FileBody* out) {
  if (fd_ < 0 || n < 0) return false;
  *out = http::FileBody{path_, pos_, n};
  pos_ += n;
  return true;
}

// ---- addresses ----

std::string CredentialKey(std::string_view client_id) { return "onedrive_" + std::string(client_id); }

// Chooses the token and authorize addresses from the host alone. The personal-account and China
// hosts are matched exactly; any other host, or a text without one, falls back to the global host.
// Only a text that can't be parsed as a URI reference fails.
bool ChooseOAuthEndpoints(std::string_view authority, OAuthEndpoints* out) {
  auto parsed = boost::urls::parse_uri_reference(authority);
  if (!parsed) return false;
  std::string host(parsed->encoded_host());
  std::string base;
  if (host == kLiveHost) {
    base = "https://" + host;
    // This host has paths of its own, so it returns before the shared v2.0 paths below are added.
    out->token = base + "/oauth20_token.srf";
    out->authorize = base + "/oauth20_authorize.srf";
    return true;
  }
  if (host == kChinaHost) {
    base = "https://" + host;
  } else if (IsLoopback(host) && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
    // A loopback authority keeps its scheme and port, so a server on the local machine can take
    // the place of the sign-in service.
    base = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  } else {
    base = "https://" + std::string(kGlobalHost);
  }
  out->token = base + "/common/oauth2/v2.0/token";
  out->authorize = base + "/common/oauth2/v2.0/authorize";
  return true;
}

// Keeps '/' and ':' because they structure a Graph path such as "root:/dir/file:/content". '%',
// '?' and '#' are escaped: "a b%.txt" becomes "a%20b%25.txt". The input must be unescaped text,
// and a query can't be passed through here.
std::string EscapeGraphPath(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsAlnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

// Resolves a path by text alone and always gives a leading slash and no trailing one. For
// "a/./b//../c" the segments go a, then a b, then ".." removes b, then c is added: "/a/c". A ".."
// with nothing left to remove is ignored, and an empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound includes path.size() so that an empty path and a trailing slash each give one last
  // empty segment. After the final segment i is size + 1, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Joins the base's path, the driver resource if wanted, and the operation. With base path "/v1.0",
// driver "me/drive" and operation "root:/a b.txt" the path becomes
// "/v1.0/me/drive/root:/a%20b.txt". The base needs a scheme, since parse_uri refuses relative
// references.
bool GetRequestURL(std::string_view base, std::string_view driver_resource, std::string_view op_path, bool use_driver,
                   std::string* out) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return false;
  // path() gives the decoded path. The joined text is escaped once at the end, so an encoded base
  // path would otherwise be escaped twice.
  std::string joined = std::string(parsed->path());
  if (use_driver) {
    joined += '/';
    joined += driver_resource;
  }
  joined += '/';
  joined += op_path;
  *out = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) +
         EscapeGraphPath(CleanPath("/" + joined));
  return true;
}

std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& paths, size_t limit) {
  std::vector<std::vector<std::string>> out;
  // With a step of 0 the loop below would never advance.
  if (limit == 0) limit = kBatchLimit;
  for (size_t i = 0; i < paths.size(); i += limit) {
    // The end is clamped for the last, shorter batch: 5 paths with a limit of 2 give batches of 2,
    // 2 and 1.
    out.emplace_back(paths.begin() + i, paths.begin() + std::min(paths.size(), i + limit));
  }
  return out;
}

// Builds one DELETE entry per distinct path. "/a b.txt" on "me/drive" gets the id "a b.txt" and
// the url "/me/drive/root:/a%20b.txt". The id is the unescaped path, so GetDeleteFailed can return
// ids from the reply as paths.
std::string MakeBatchDeleteRequestsBody(std::string_view driver_resource, const std::vector<std::string>& paths) {
  json::array requests;
  std::set<std::string> seen;
  for (const std::string& raw : paths) {
    // Stripped before the duplicate check, so "/a" and "a" count as the same entry.
    std::string p(TrimOneSlash(raw));
    // Graph refuses a whole batch whose ids repeat.
    if (!seen.insert(p).second) continue;
    json::object r;
    r["id"] = p;
    r["method"] = "DELETE";
    r["url"] = EscapeGraphPath(CleanPath("/" + std::string(driver_resource) + "/root:/" + p));
    requests.push_back(std::move(r));
  }
  json::object body;
  body["requests"] = std::move(requests);
  return core::JsonEncode(body);
}

bool GetDeleteFailed(std::string_view body, std::vector<std::string>* failed, std::string* err) {
  Decoder d;
  if (!d.Parse(body, "BatchResponses")) {
    *err = d.error();
    return false;
  }
  std::vector<std::string> out;
  d.Arr("responses", [&](Decoder& r) {
    std::string id;
    int64_t status = 0;
    r.Str("id", &id).I64("status", &status);
    // 404 counts as deleted because the item is gone either way, which lets a deletion be
    // repeated. Any other status puts the id on the failed list.
    if (status != 204 && status != 404) out.push_back(id);
  });
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  *failed = std::move(out);
  return true;
}

// ---- client ----

std::shared_ptr<Client> NewClient(const Ploy& policy, std::string* err) {
  auto c = std::make_shared<Client>();
  c->endpoints_.oauth_url = policy.endpoint;
  if (!ChooseOAuthEndpoints(policy.endpoint, &c->endpoints_.oauth_endpoints)) {
    *err = kErrAuthEndpoint;
    return nullptr;
  }
  c->endpoints_.endpoint_url = policy.domain;
  // The default applies only to the addresses; ploy_ keeps the empty driver, so a later save
  // doesn't write "me/drive" into the record.
  c->endpoints_.driver_resource = policy.oddriver.empty() ? "me/drive" : policy.oddriver;
  c->ploy_ = policy;
  // Overwrites the copies in ploy_, so from here on the client holds both values unsealed while
  // the caller's policy keeps its stored form.
  if (!UnsealSecret(policy.accesskeyid, &c->ploy_.accesskeyid, err) ||
      !UnsealSecret(policy.accesskeysecret, &c->ploy_.accesskeysecret, err)) {
    return nullptr;
  }
  c->credential_.refresh_token = c->ploy_.accesskeyid;
  c->client_id_ = policy.bucket;
  c->client_secret_ = c->ploy_.accesskeysecret;
  c->redirect_ = policy.odredirect;
  return c;
}

bool StoreRefreshTokenAndDriver(const Ploy& policy, std::string* err) {
  return StoreRefreshToken(policy.id, policy.accesskeyid, &policy.oddriver, err);
}

// A clock set in now_ replaces the system time, which lets expiry be tested without waiting.
int64_t Client::Now() const {
  if (now_) return now_();
  return core::UnixNow();
}

// Returns a copy taken under the lock, so a refresh on another thread can't change it during use.
// Code that already holds mu_ must read credential_ directly, since std::mutex isn't recursive.
Credential Client::credential() {
  std::lock_guard<std::mutex> lock(mu_);
  return credential_;
}

std::string Client::OAuthURL(Context, const std::vector<std::string>& scopes, std::string_view state) {
  std::string scope;
  for (const std::string& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // The five names are listed alphabetically, as FormEncode needs.
  return endpoints_.oauth_endpoints.authorize + "?" +
         FormEncode({{"client_id", client_id_},
                     {"redirect_uri", redirect_},
                     {"response_type", "code"},
                     {"scope", scope},
                     {"state", std::string(state)}});
}

// Trades a code, or without one a refresh token, for a credential. It changes no member and takes
// no lock: UpdateCredential calls it with mu_ held, so a call to credential() in here would
// deadlock.
bool Client::ObtainToken(Context ctx, const std::vector<Option>& opts, Credential* out, std::string* err) {
  Options o = ApplyOptions(opts);
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", client_id_},
                                                           {"client_secret", client_secret_}};
  // The fields are added piecemeal to keep the names sorted: code comes before grant_type, while
  // refresh_token must follow redirect_uri.
  if (!o.code.empty()) {
    form.emplace_back("code", o.code);
    form.emplace_back("grant_type", "authorization_code");
  } else {
    form.emplace_back("grant_type", "refresh_token");
  }
  form.emplace_back("redirect_uri", redirect_);
  if (o.code.empty()) form.emplace_back("refresh_token", o.refresh_token);
  http::FetchRequest req;
  req.method = "POST";
  req.url = endpoints_.oauth_endpoints.token;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = FormEncode(form);
  req.timeout_seconds = kTokenTimeout;
  req.stop = ctx;
  http::FetchResult res = http::Fetch(req);
  if (!res.ok) {
    *err = res.canceled ? kErrClientCanceled : res.error;
    return false;
  }
  if (res.status != 200) {
    *err = OAuthFailure(res);
    return false;
  }
  return DecodeCredential(res.body, out, err);
}

// Tries the cheapest source first: the token in memory, then the shared cache, then a refresh
// request. mu_ stays held throughout, so threads that arrive during a refresh wait and then find
// the new token at the first check instead of refreshing again.
bool Client::UpdateCredential(Context ctx, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = Now();
  if (!credential_.access_token.empty() && now < credential_.expires_in) return true;
  const std::string key = CredentialKey(client_id_);
  if (auto cached = core::GlobalStore().Get<Credential>(key); cached && now < cached->expires_in) {
    std::string refresh = credential_.refresh_token;
    credential_ = *cached;
    // Keeps this client's own refresh token when the cached entry has none, or the next refresh
    // would have nothing to send.
    if (credential_.refresh_token.empty()) credential_.refresh_token = refresh;
    return true;
  }
  if (credential_.refresh_token.empty()) {
    core::PrintLine("策略" + ploy_.name + "凭证刷新失败，请重新授权OneDrive账号");
    std::string ignored;
    StoreRefreshToken(ploy_.id, "", nullptr, &ignored);
    *err = kErrInvalidRefreshToken;
    return false;
  }
  Credential fresh;
  if (!ObtainToken(ctx, {WithRefreshToken(credential_.refresh_token)}, &fresh, err)) return false;
  // Counts the token as expired 60 seconds early so it doesn't run out during a request. A
  // lifetime of 3600 leaves 3540, so a refresh at time 10000 gives expires_in 13540. From here the
  // field is a point in time, as the checks above expect.
  const int64_t lifetime = fresh.expires_in - 60;
  fresh.expires_in = Now() + lifetime;
  // The server may or may not send a new refresh token. Without one the old stays in use; a new
  // one is also put into ploy_, where QuerySharePointSiteID picks it up, and saved to the record.
  if (fresh.refresh_token.empty()) {
    fresh.refresh_token = credential_.refresh_token;
  } else {
    ploy_.accesskeyid = fresh.refresh_token;
    std::string ignored;
    StoreRefreshTokenAndDriver(ploy_, &ignored);
  }
  credential_ = fresh;
  // A reply with a lifetime of 60 seconds or less isn't cached; the next call then refreshes
  // again.
  if (lifetime > 0) core::GlobalStore().Set(key, fresh, lifetime);
  return true;
}

// The result has no query. Callers append theirs afterwards, because a '?' inside op_path would be
// escaped to "%3F".
bool Client::URL(std::string_view op_path, bool use_driver, std::string* out, std::string* err) const {
  if (!GetRequestURL(endpoints_.endpoint_url, endpoints_.driver_resource, op_path, use_driver, out)) {
    *err = "parse \"" + endpoints_.endpoint_url + "\": invalid URI";
    return false;
  }
  return true;
}

// Sends one authorised request and succeeds only on a 2xx status, with the raw body in *reply. The
// content is either *body or a file region. *body is borrowed: its storage moves into the request
// and back.
bool Client::Request(Context ctx, const std::string& method, const std::string& url, std::string* body,
                     const std::string& content_range, std::string* reply, std::string* err,
                     const std::optional<http::FileBody>& file) {
  if (!UpdateCredential(ctx, err)) return false;
  http::FetchRequest req;
  req.method = method;
  req.url = url;
  req.stop = ctx;
  if (!content_range.empty()) req.headers.emplace_back("Content-Range", content_range);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + credential().access_token);
  // The body moves through the request so that a chunk is held only once.
  if (body) req.body = std::move(*body);
  req.body_file = file;
  req.timeout_seconds = kRequestTimeout;
  http::FetchResult res = http::Fetch(req);
  // Done ahead of the checks below, so the caller has its content back after a failure too;
  // UploadChunk sends the same buffer again.
  if (body) *body = std::move(req.body);
  if (!res.ok) {
    *err = res.canceled ? kErrClientCanceled : res.error;
    return false;
  }
  if (!IsSuccess(res.status)) {
    *err = GraphFailure(res);
    return false;
  }
  *reply = std::move(res.body);
  return true;
}

bool Client::Get(Context ctx, std::string_view id, std::string_view path, FileInfo* out, std::string* err) {
  // An id takes precedence and path is then ignored. "root:/" addresses an item by its path from
  // the drive's root.
  std::string op = id.empty() ? "root:/" + std::string(TrimOneSlash(path)) : "items/" + std::string(id);
  std::string url, reply;
  if (!URL(op, true, &url, err) || !Request(ctx, "GET", url, nullptr, "", &reply, err)) return false;
  return DecodeFileInfo(reply, out, err);
}

bool Client::GetThumbnails(Context ctx, std::string_view path, ThumbResponse* out, std::string* err) {
  FileInfo item;
  // The thumbnails are addressed by item id, so the path is looked up first; a missing item fails
  // here with Graph's message.
  if (!Get(ctx, "", path, &item, err)) return false;
  std::string url, reply;
  if (!URL("items/" + item.id + "/thumbnails", true, &url, err)) return false;
  url += "?select=c250x250_crop";
  if (!Request(ctx, "GET", url, nullptr, "", &reply, err)) return false;
  Decoder d;
  if (!d.Parse(reply, "ThumbResponse")) {
    *err = d.error();
    return false;
  }
  ThumbResponse t;
  d.Arr("value", [&](Decoder& set) {
    std::vector<std::pair<std::string, std::string>> sizes;
    // The sizes are members of the set named after themselves, so they are walked by name and kept
    // as pairs of name and address for CoverURL to search.
    set.Each([&](std::string_view name, Decoder& thumb) {
      std::string u;
      thumb.Str("url", &u);
      sizes.emplace_back(std::string(name), std::move(u));
    });
    t.value.push_back(std::move(sizes));
  });
  d.Str("url", &t.url);
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  *out = std::move(t);
  return true;
}

namespace {

std::string FolderBody(std::string_view name) {
  json::object body;
  body["name"] = name;
  // The empty object marks the new item as a folder. With "fail" an existing item of that name
  // makes the request fail instead of being renamed or replaced.
  body["folder"] = json::object();
  body["@microsoft.graph.conflictBehavior"] = "fail";
  return core::JsonEncode(body);
}

// Joins the first n parts: {"a", "b", "c"} with n = 2 gives "a/b". n must not exceed the number of
// parts.
std::string JoinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Creates one folder under parent, where the text "root" stands for the drive's root. If the
// parent can't be found, its missing levels are created from the top down first. For parent
// "a/b/c" with only "a" present, it creates b in a, then c in a/b, then the folder itself.
bool Client::CreateFolder(Context ctx, std::string_view parent, std::string_view name, std::string* err) {
  std::string op;
  if (parent == "root") {
    op = "root/children";
  } else {
    FileInfo p;
    std::string lookup_err;
    if (!Get(ctx, "", parent, &p, &lookup_err)) {
      std::string_view trimmed = parent;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
      std::vector<std::string> parts;
      for (std::string& s : core::Split(trimmed, '/')) {
        // Skips empty segments, so "a//b" has two levels and not an unnamed one between them.
        if (!s.empty()) parts.push_back(std::move(s));
      }
      for (size_t i = 0; i < parts.size(); ++i) {
        FileInfo existing;
        std::string ignored;
        // A level that is found needs nothing. One whose lookup fails is created, and if the
        // lookup had another cause the creation reports it.
        if (Get(ctx, "", JoinParts(parts, i + 1), &existing, &ignored)) continue;
        std::string up = i == 0 ? "root/children" : "";
        if (i > 0) {
          FileInfo above;
          // The level above was found or created in the previous round, so its id can be fetched
          // now; this is why the levels must go from the top down.
          if (!Get(ctx, "", JoinParts(parts, i), &above, err)) return false;
          up = "items/" + above.id + "/children";
        }
        std::string url, reply, body = FolderBody(parts[i]);
        if (!URL(up, true, &url, err) || !Request(ctx, "POST", url, &body, "", &reply, err)) return false;
      }
      // Looked up again because the first attempt left p empty, and the creation below needs the
      // parent's id.
      if (!Get(ctx, "", parent, &p, err)) return false;
    }
    op = "items/" + p.id + "/children";
  }
  std::string url, reply, body = FolderBody(name);
  return URL(op, true, &url, err) && Request(ctx, "POST", url, &body, "", &reply, err);
}

// Succeeds when the folder exists at the end, whoever created it. An empty path means the root,
// which always exists. An existing file of that name is an error.
bool Client::EnsureFolder(Context ctx, std::string_view path, std::string* err) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return true;
  FileInfo item;
  std::string ignored;
  if (Get(ctx, "", p, &item, &ignored)) {
    if (item.is_folder) return true;
    *err = "not a folder: " + std::string(p);
    return false;
  }
  size_t slash = p.rfind('/');
  // "docs/2024/img" splits into parent "docs/2024" and name "img"; a plain "img" has no slash and
  // goes under "root".
  std::string parent = slash == std::string_view::npos ? "root" : std::string(p.substr(0, slash));
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (CreateFolder(ctx, parent, name, err)) return true;
  // Another task may have created it meanwhile.
  if (Get(ctx, "", p, &item, &ignored) && item.is_folder) return true;
  return false;
}

// Opens a session for a large file and returns the address its chunks go to. Of the options only
// use_driver_resource is read; the conflict rule in the body is fixed. The second colon in the
// address ends the item's path and starts the operation.
bool Client::CreateUploadSession(Context ctx, std::string_view dst, std::string* upload_url, std::string* err,
                                 const std::vector<Option>& opts) {
  Options o = ApplyOptions(opts);
  std::string url, reply;
  std::string body = R"({"item":{"@microsoft.graph.conflictBehavior":"fail"}})";
  if (!URL("root:/" + std::string(TrimOneSlash(dst)) + ":/createUploadSession", o.use_driver_resource, &url, err) ||
      !Request(ctx, "POST", url, &body, "", &reply, err)) {
    return false;
  }
  UploadSessionResponse s;
  if (!DecodeSession(reply, &s, err)) return false;
  *upload_url = std::move(s.upload_url);
  return true;
}

bool Client::UploadChunk(Context ctx, const std::string& upload_url, Chunk* chunk, UploadSessionResponse* out,
                         std::string* err) {
  // The end of the range is inclusive, hence the -1: offset 10 with 10 bytes of 25 gives "bytes
  // 10-19/25".
  const std::string range = "bytes " + std::to_string(chunk->offset) + "-" +
                            std::to_string(chunk->offset + chunk->chunk_size - 1) + "/" + std::to_string(chunk->total);
  // The body must be exactly as long as the announced range, so a longer buffer is cut to it.
  if (chunk->data && chunk->data->size() > static_cast<size_t>(chunk->chunk_size)) {
    chunk->data->resize(chunk->chunk_size);
  }
  for (;;) {
    std::string reply;
    // A file region names its offset, so a repeat sends the same bytes although the reader has
    // moved on. With in-memory data, Request has put the buffer back before it returns.
    if (Request(ctx, "PUT", upload_url, chunk->file ? nullptr : chunk->data, range, &reply, err, chunk->file)) {
      // The reply to the final chunk describes the finished item, not a session, so it isn't
      // decoded as one.
      if (chunk->IsLast()) return true;
      return DecodeSession(reply, out, err);
    }
    // A cancelled chunk is not tried again.
    if (chunk->retried >= 2 || ctx.stop_requested()) return false;
    ++chunk->retried;
    core::PrintLine("分片 " + std::to_string(chunk->offset) + "上传失败(" + *err + ")，3秒钟后重试");
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms_));
  }
}

bool Client::Upload(Context ctx, std::string_view dst, int64_t size, Reader* reader, std::string* err) {
  // However far the upload got, the caller's cancellation ends it the same way.
  auto stopped = [&] {
    if (!ctx.stop_requested()) return false;
    core::PrintLine("OneDrive 客户端取消");
    *err = kErrClientCanceled;
    return false;
  };
  // Up to the limit a single request carries the content; above it the file goes through an upload
  // session in chunks.
  if (size <= kSimpleUploadLimit) {
    return SimpleUpload(ctx, dst, reader, size, nullptr, err, {WithConflictBehavior("fail")}) || stopped();
  }
  std::string upload_url;
  if (!CreateUploadSession(ctx, dst, &upload_url, err, {WithConflictBehavior("fail")})) return stopped();
  std::string buffer;
  // Rounds up. With a chunk size of 10 a size of 25 gives (25 + 9) / 10 = 3 chunks, and the last
  // one is min(10, 25 - 20) = 5 bytes long.
  const int64_t chunks = (size + kChunkSize - 1) / kChunkSize;
  for (int64_t i = 0; i < chunks; ++i) {
    if (ctx.stop_requested()) return stopped();
    const int64_t offset = i * kChunkSize;
    const int64_t len = std::min(kChunkSize, size - offset);
    Chunk chunk{offset, len, size, 0, &buffer, std::nullopt};
    http::FileBody region;
    // The reader is consumed front to back, so the chunks must be taken in order. A file region
    // avoids loading the chunk; otherwise one buffer is filled again for each chunk.
    if (reader->NextRegion(len, &region)) {
      chunk.file = std::move(region);
    } else {
      if (buffer.capacity() < static_cast<size_t>(kChunkSize)) buffer.reserve(kChunkSize);
      buffer.resize(len);
      if (!reader->Read(buffer.data(), len, err)) return false;
    }
    if (!UploadChunk(ctx, upload_url, &chunk, nullptr, err)) return stopped();
  }
  return true;
}

// Sends the whole content in one PUT. It reads the token without refreshing it, so the caller must
// have run UpdateCredential first.
bool Client::PutContent(Context ctx, const std::string& url, Reader* reader, int64_t size, UploadResult* out,
                        std::string* err) {
  if (size < 0) size = 0;
  http::FetchRequest req;
  http::FileBody region;
  if (reader->NextRegion(size, &region)) {
    req.body_file = std::move(region);
  } else {
    // Read must deliver exactly size bytes; a shorter source fails here, before anything is sent.
    std::string content(static_cast<size_t>(size), '\0');
    if (!reader->Read(content.data(), content.size(), err)) return false;
    req.body = std::move(content);
  }
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential().access_token}};
  req.timeout_seconds = kSimpleUploadTimeout;
  req.stop = ctx;
  http::FetchResult res = http::Fetch(req);
  if (!res.ok) {
    *err = res.canceled ? kErrClientCanceled : res.error;
    return false;
  }
  if (!IsSuccess(res.status)) {
    *err = GraphFailure(res);
    return false;
  }
  UploadResult r;
  if (!DecodeUploadResult(res.body, &r, err)) return false;
  // The reply's links are pre-authenticated: only the item's identity is printed.
  json::object shown;
  shown["id"] = r.id;
  shown["name"] = r.name;
  shown["size"] = r.size;
  core::PrintLine(core::JsonEncode(shown));
  if (out) *out = std::move(r);
  return true;
}

bool Client::SimpleUpload(Context ctx, std::string_view dst, Reader* reader, int64_t size, UploadResult* out,
                          std::string* err, const std::vector<Option>& opts) {
  Options o = ApplyOptions(opts);
  if (!UpdateCredential(ctx, err)) return false;
  std::string url;
  if (!URL("root:/" + std::string(TrimOneSlash(dst)) + ":/content", o.use_driver_resource, &url, err)) return false;
  // Appended after URL() so that '?' and '=' keep their meaning as a query.
  url += "?@microsoft.graph.conflictBehavior=" + o.conflict_behavior;
  return PutContent(ctx, url, reader, size, out, err);
}

// Replaces the content of an existing item. It is addressed by the id from the lookup, so a
// missing path fails here and no new file is created.
bool Client::SimpleUploadEdit(Context ctx, std::string_view path, Reader* reader, int64_t size, UploadResult* out,
                              std::string* err, const std::vector<Option>& opts) {
  Options o = ApplyOptions(opts);
  FileInfo item;
  if (!Get(ctx, "", path, &item, err)) return false;
  if (!UpdateCredential(ctx, err)) return false;
  std::string url;
  if (!URL("items/" + item.id + "/content", o.use_driver_resource, &url, err)) return false;
  url += "?@microsoft.graph.conflictBehavior=" + o.conflict_behavior;
  return PutContent(ctx, url, reader, size, out, err);
}

// Graph runs a copy in the background and answers 202 when it accepts the job, so true means the
// copy was accepted, not that the new item already exists.
bool Client::CopyItem(Context ctx, std::string_view src, std::string_view target_folder, std::string_view name,
                      std::string* err) {
  FileInfo item;
  if (!Get(ctx, "", src, &item, err)) return false;
  std::string url, reply;
  if (!URL("items/" + item.id + "/copy", true, &url, err)) return false;
  core::PrintLine(std::string(src));
  core::PrintLine(url);
  json::object parent;
  parent["path"] = "/drive/root:/" + std::string(TrimOneSlash(target_folder));
  json::object body_obj;
  body_obj["parentReference"] = std::move(parent);
  body_obj["name"] = name;
  std::string body = core::JsonEncode(body_obj);
  if (!Request(ctx, "POST", url, &body, "", &reply, err)) {
    core::PrintLine(*err);
    return false;
  }
  return true;
}

// Sends only the new name, so the item stays in its folder. *object is put together from the
// folder argument and the name, not read from the reply; the caller must pass the folder the item
// is really in.
bool Client::RenameItem(Context ctx, std::string_view src, std::string_view folder, std::string_view name,
                        std::string* object, std::string* err) {
  FileInfo item;
  if (!Get(ctx, "", src, &item, err)) return false;
  json::object body_obj;
  body_obj["name"] = name;
  std::string url, reply, body = core::JsonEncode(body_obj);
  if (!URL("items/" + item.id, true, &url, err) || !Request(ctx, "PATCH", url, &body, "", &reply, err)) {
    return false;
  }
  *object = std::string(folder) + "/" + std::string(name);
  return true;
}

bool Client::MoveItem(Context ctx, std::string_view src, std::string_view target_folder, std::string_view name,
                      std::string* object, std::string* err) {
  FileInfo item, target;
  // Both lookups come before the change, so a missing target folder leaves the source where it
  // was. The new parent is then given by id.
  if (!Get(ctx, "", src, &item, err) || !Get(ctx, "", target_folder, &target, err)) return false;
  json::object parent;
  parent["id"] = target.id;
  json::object body_obj;
  body_obj["parentReference"] = std::move(parent);
  body_obj["name"] = name;
  std::string url, reply, body = core::JsonEncode(body_obj);
  if (!URL("items/" + item.id, true, &url, err) || !Request(ctx, "PATCH", url, &body, "", &reply, err)) {
    return false;
  }
  *object = std::string(target_folder) + "/" + std::string(name);
  return true;
}

// Deletes one batch and appends to failed without clearing it. The list must fit a single batch
// request; BatchDelete does the splitting.
bool Client::Delete(Context ctx, const std::vector<std::string>& paths, std::vector<std::string>* failed,
                    std::string* err) {
  if (paths.empty()) return true;
  std::vector<std::string> sent;
  // The paths lose their slash as the ids in the request do, so entries in failed look the same
  // whichever branch below adds them.
  for (const std::string& p : paths) sent.emplace_back(TrimOneSlash(p));
  std::string url, reply, body = MakeBatchDeleteRequestsBody(endpoints_.driver_resource, paths);
  std::vector<std::string> undeleted;
  // The batch address sits directly under the base, without the driver, because each entry's url
  // already names it. If the request or its decoding fails, the outcome of the single deletions is
  // unknown and all paths are reported as failed.
  if (!URL("$batch", false, &url, err) || !Request(ctx, "POST", url, &body, "", &reply, err) ||
      !GetDeleteFailed(reply, &undeleted, err)) {
    failed->insert(failed->end(), sent.begin(), sent.end());
    return false;
  }
  if (undeleted.empty()) return true;
  failed->insert(failed->end(), undeleted.begin(), undeleted.end());
  *err = kErrDeleteFile;
  return false;
}

bool Client::BatchDelete(Context ctx, const std::vector<std::string>& paths, std::vector<std::string>* failed,
                         std::string* err) {
  std::string last;
  for (const auto& batch : SplitBatches(paths, kBatchLimit)) {
    last.clear();
    Delete(ctx, batch, failed, &last);
  }
  if (last.empty()) return true;
  *err = last;
  return false;
}

// Finds a SharePoint site's id from its web address. Host and path are joined as
// "sites/<host>:/<path>", so a site path "/sites/team/" ends up as ":/sites/team". This needs no
// driver, which is what the id is later used to build.
bool Client::GetSiteIDByURL(Context ctx, std::string_view site_url, std::string* id, std::string* err) {
  auto parsed = boost::urls::parse_uri_reference(site_url);
  if (!parsed) {
    *err = "parse \"" + std::string(site_url) + "\": " + parsed.error().message();
    return false;
  }
  std::string host(parsed->encoded_host());
  // Decoded here because URL() escapes the path again; an encoded "%20" would otherwise turn into
  // "%2520".
  const std::string decoded = parsed->path();
  std::string_view path = decoded;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string url, reply;
  if (!URL("sites/" + host + ":/" + std::string(path), false, &url, err) ||
      !Request(ctx, "GET", url, nullptr, "", &reply, err)) {
    return false;
  }
  Site s;
  Decoder d;
  if (!d.Parse(reply, "Site")) {
    *err = d.error();
    return false;
  }
  d.Str("description", &s.description)
      .Str("id", &s.id)
      .Str("name", &s.name)
      .Str("displayName", &s.display_name)
      .Str("webUrl", &s.web_url);
  if (!d.ok()) {
    *err = d.error();
    return false;
  }
  json::object shown;
  shown["description"] = s.description;
  shown["id"] = s.id;
  shown["name"] = s.name;
  shown["displayName"] = s.display_name;
  shown["webUrl"] = s.web_url;
  core::PrintLine(core::JsonEncode(shown));
  *id = s.id;
  return true;
}

}  // namespace karuv::storage::onedrive
