/*
 * Builds the verification texts and sends mail through the SMTP server named in the settings,
 * using libcurl. SendMail reads the settings, fills an SmtpServer and a MailMessage and hands both
 * to SendSmtp, which checks the URL and both addresses before it composes the MIME message and
 * starts the transfer. The address checks have to come first, because the headers and the SMTP
 * envelope take the addresses unescaped. Upload is the state shared with libcurl's read callback
 * during the transfer. Failures travel back as false with a text in err, which SendMail also logs.
 */
#include "accounts/mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/hash.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "http/template.h"

namespace karuv::accounts {

namespace {

constexpr int64_t kImplicitTlsPort = 465;
constexpr size_t kMaxAddressBytes = 254;
// 75-character encoded words: "=?UTF-8?B?" + 60 base64 characters + "?=".
constexpr size_t kWordBytes = 45;
constexpr size_t kBodyLineChars = 76;
// These are long because curl_easy_setopt is variadic and reads such options as a long; an int
// constant could be misread.
constexpr long kConnectSeconds = 10;
constexpr long kResponseSeconds = 20;
constexpr long kTotalSeconds = 60;

// Explicit ranges instead of isalnum keep the test independent of the locale and of negative char
// values; bytes of a multi-byte UTF-8 sequence are no word characters.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Word-character runs joined by single separators out of `seps`, as a whole.
// `dots` counts the "." separators.
bool IsRunList(std::string_view s, std::string_view seps, int* dots) {
  // The last character is known to be a word character from here on, so s[i + 1] below stays
  // inside the text. Two separators in a row fail there: with "-." as seps, "a..b" is refused and
  // "a.b-c" passes with one dot.
  if (s.empty() || !IsWordChar(s.front()) || !IsWordChar(s.back())) return false;
  *dots = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsWordChar(s[i])) continue;
    if (seps.find(s[i]) == std::string_view::npos || !IsWordChar(s[i + 1])) return false;
    if (s[i] == '.') ++*dots;
  }
  return true;
}

// The domain part of an unanchored match from `pos`: a word run, then runs
// joined by "-" or ".", until a "." with a word character behind it.
bool DomainMatchesAt(std::string_view text, size_t pos) {
  if (pos >= text.size() || !IsWordChar(text[pos])) return false;
  // "b-c.d" steps over "b", accepts "-" because "c" follows, and succeeds at "." because "d"
  // follows. "b" alone or "b..c" fails. What comes after the match is not looked at.
  size_t i = pos;
  while (i < text.size()) {
    while (i < text.size() && IsWordChar(text[i])) ++i;
    if (i + 1 >= text.size() || !IsWordChar(text[i + 1])) return false;
    if (text[i] == '.') return true;
    if (text[i] != '-') return false;
    ++i;
  }
  return false;
}

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Base64Lines(std::string_view bytes) {
  const std::string b64 = core::Base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / kBodyLineChars * 2 + 2);
  for (size_t i = 0; i < b64.size(); i += kBodyLineChars) {
    out.append(b64, i, kBodyLineChars);
    out += "\r\n";
  }
  return out;
}

// The text alternative of a mail's HTML, which spam filters expect beside
// it: line breaks for <br> and block ends, other tags dropped, the escapes
// of HtmlEscape undone.
std::string PlainText(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag = core::ToLower(html.substr(i + 1, end - i - 1));
      while (!tag.empty() && (tag.back() == '/' || tag.back() == ' ')) tag.pop_back();
      // Spaces around a break go too: "a <br> b" becomes "a", a line break and "b". The whole tag
      // text is compared, so a tag with attributes is not matched here and is just dropped.
      if (tag == "br" || tag == "/p" || tag == "/div" || tag == "/tr") {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\r\n";
        i = end + 1;
        while (i < html.size() && html[i] == ' ') ++i;
        continue;
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#34;", '"'}};
      bool done = false;
      for (const auto& [name, ch] : kEntities) {
        // An escape is undone once: in "&amp;lt;" the first five characters become "&", and "lt;"
        // is then copied as plain text. An ampersand that starts none of the listed escapes is
        // copied too.
        if (html.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// curl_global_init has to run before other libcurl calls and may not be run in parallel in
// general, so call_once lets one thread do it while others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// libcurl calls this repeatedly until it returns 0, which ends the upload. pos advances by what
// was copied and cannot pass the size, so after the last byte len is 0.
size_t ReadUpload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t len = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, len);
  up->pos += len;
  return len;
}

// A value of another type counts as missing: a port stored as the JSON number 465 gives nothing,
// the text "465" is returned.
std::optional<std::string> Text(const boost::json::object& settings, std::string_view key) {
  const boost::json::value* v = settings.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

bool IsEmail(std::string_view text) {
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at > 0 && IsWordChar(text[at - 1]) && DomainMatchesAt(text, at + 1)) return true;
  }
  return false;
}

// Control characters, spaces and angle brackets are neither word characters nor separators, so an
// accepted text holds nothing that could end a header line or an SMTP command.
bool IsSingleAddress(std::string_view text) {
  if (text.size() > kMaxAddressBytes) return false;
  const size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  // dots is reset by the second call, so the final test counts the domain's dots; the domain needs
  // at least one.
  int dots = 0;
  if (!IsRunList(text.substr(0, at), "-+.", &dots)) return false;
  return IsRunList(text.substr(at + 1), "-.", &dots) && dots > 0;
}

std::string MailTemplate(std::string_view kind, std::string_view code) {
  return MailTemplate(kind, code, core::GetSettingText("domain_title").value_or(""));
}

std::string MailTemplate(std::string_view kind, std::string_view code, std::string_view site_title) {
  const std::string c(code);
  if (kind == "reg") {
    // The title is the operator's text inside an HTML body.
    return "感谢注册" + http::HtmlEscape(core::ValidUtf8(site_title)) + " <br> 本次验证码为：" + c +
           "，请妥善保管，有效期为十分钟。<br>感谢您的注册";
  }
  if (kind == "forget") {
    return "您正在通过邮箱找回密码，验证码为：" + c +
           "，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢您的支持！";
  }
  if (kind == "bangding") {
    return "您正在使用第三方登录绑定邮箱，验证码为：" + c +
           "，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢您的支持！";
  }
  return "";
}

std::string EncodeHeaderText(std::string_view raw) {
  const std::string text = core::ValidUtf8(raw);
  // Plain printable text goes out as it is. A "=?" forces encoding, since a mail reader could take
  // it for an encoded word; a line break does too, so raw text cannot start a header of its own.
  if (IsPrintableAscii(text) && text.find("=?") == std::string::npos) return text;
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Whole characters only: a word never splits a UTF-8 sequence.
    size_t n = 0;
    char32_t rune;
    while (n < rest.size()) {
      size_t len = core::DecodeUtf8(rest.substr(n), &rune);
      // A character takes at most 4 bytes, so a word holds at least one and the outer loop ends.
      // With 3-byte characters a full word takes 15 of them, 45 bytes.
      if (n + len > kWordBytes) break;
      n += len;
    }
    // A line break followed by a space continues the header; without the space the next word would
    // be read as a new header line.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + core::Base64Encode(rest.substr(0, n)) + "?=";
    rest.remove_prefix(n);
  }
  return out;
}

std::string FormatMailbox(std::string_view name, std::string_view address) {
  const std::string addr = "<" + std::string(address) + ">";
  if (name.empty()) return addr;
  const std::string text = core::ValidUtf8(name);
  if (!IsPrintableAscii(text) || text.find("=?") != std::string::npos) {
    return EncodeHeaderText(text) + " " + addr;
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" " + addr;
}

// The names come from tables because strftime would use the locale's. For 0 the result is "Thu, 01
// Jan 1970 00:00:00 +0000".
std::string MailDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The addresses and the message id are inserted as they are, so the caller must have checked them;
// SendSmtp does so for the addresses.
std::string ComposeMail(const MailMessage& m) {
  std::string out;
  out += "Date: " + MailDate(m.date) + "\r\n";
  out += "From: " + FormatMailbox(m.from_name, m.from_address) + "\r\n";
  out += "To: <" + m.to + ">\r\n";
  out += "Subject: " + EncodeHeaderText(m.subject) + "\r\n";
  out += "Message-ID: <" + m.message_id + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  // Base64 lines never hold "=_", so the boundary never occurs in a part.
  constexpr std::string_view kBoundary = "=_karuv_alternative";
  out += "Content-Type: multipart/alternative; boundary=\"" + std::string(kBoundary) + "\"\r\n";
  out += "\r\n";
  const std::string html = core::ValidUtf8(m.html);
  // Plain text comes first since readers prefer the last alternative they can show. Base64 keeps
  // both parts pure ASCII with short lines.
  for (const auto& [type, content] : {std::pair{"text/plain", PlainText(html)}, std::pair{"text/html", html}}) {
    out += "--" + std::string(kBoundary) + "\r\n";
    out += std::string("Content-Type: ") + type + "; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "\r\n";
    out += Base64Lines(content);
  }
  out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string lower = core::ToLower(h);
  if (lower == "localhost" || lower == "localhost.") return true;
  in_addr v4{};
  // The address is converted from network order, so the shift leaves the first octet; 127 there
  // means loopback, whatever the rest is.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool SmtpUrl(const SmtpServer& server, std::string* url, std::string* err) {
  if (server.port <= 0 || server.port > 65535) {
    *err = "SMTP port " + std::to_string(server.port) + " is out of range";
    return false;
  }
  std::string host = server.host;
  // Brackets are taken off for inet_pton and put back below, so an IPv6 host may be configured
  // either way. In the URL they keep its colons apart from the port's.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  bool is_v6 = inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!is_v6) {
    // Characters such as "/", "@" or "?" would change how the URL is split; this short list of
    // allowed ones keeps them out.
    bool ok = !host.empty() && host.front() != '-' && host.front() != '.';
    for (char c : host) {
      ok = ok && (IsWordChar(c) || c == '-' || c == '.');
    }
    if (!ok) {
      *err = "SMTP host is no host name or address";
      return false;
    }
  }
  const std::string scheme = server.port == kImplicitTlsPort ? "smtps://" : "smtp://";
  *url = scheme + (is_v6 ? "[" + host + "]" : host) + ":" + std::to_string(server.port);
  return true;
}

bool SendSmtp(const SmtpServer& server, const MailMessage& m, std::string* err) {
  std::string url;
  if (!SmtpUrl(server, &url, err)) return false;
  // Every address ends up in a command line or a header.
  if (!IsSingleAddress(m.to)) {
    *err = "recipient is not exactly one address";
    return false;
  }
  if (!IsSingleAddress(m.from_address)) {
    *err = "sender is not exactly one address";
    return false;
  }

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    *err = "curl_easy_init failed";
    return false;
  }
  CURL* c = curl.get();
  const std::string message = ComposeMail(m);
  // libcurl keeps a pointer to up, as it does to the recipient list and detail, so these must live
  // until curl_easy_perform returns; option strings such as url it copies.
  Upload up{message};
  const std::string from = "<" + m.from_address + ">";
  const std::string to = "<" + m.to + ">";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(curl_slist_append(nullptr, to.c_str()),
                                                                   curl_slist_free_all);
  char detail[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kResponseSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("KARUV_EXTRA_CA"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  // Credentials never cross a plain connection off this machine: there
  // STARTTLS is required, and a server without it is refused before AUTH.
  const bool loopback = IsLoopbackHost(server.host);
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   loopback ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, server.pass.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    *err = curl_easy_strerror(rc);
    if (detail[0] != '\0') *err += std::string(": ") + detail;
    return false;
  }
  return true;
}

// Stricter than the test in SendMail: an empty text counts as missing here. The values are not
// examined further, so a port that is no number still passes.
bool MailConfigured() {
  const boost::json::object settings = core::GetSettingsObject();
  for (std::string_view key : {"smtpuser", "smtpname", "smtphost", "smtpport", "smtppass"}) {
    const std::optional<std::string> v = Text(settings, key);
    if (!v || v->empty()) return false;
  }
  return true;
}

bool SendMail(const std::string& to, const std::string& subject, const std::string& body, std::string* err) {
  const boost::json::object settings = core::GetSettingsObject();
  std::optional<std::string> user = Text(settings, "smtpuser");
  std::optional<std::string> name = Text(settings, "smtpname");
  std::optional<std::string> host = Text(settings, "smtphost");
  std::optional<std::string> port = Text(settings, "smtpport");
  std::optional<std::string> pass = Text(settings, "smtppass");
  bool ok = false;
  if (!user || !name || !host || !port || !pass) {
    *err = "SMTP settings are incomplete";
  } else {
    // A port that is no number becomes 0, which SmtpUrl refuses as out of range.
    SmtpServer server{*host, core::ParseInt(*port).value_or(0), *user, *pass};
    MailMessage m;
    m.from_name = *name;
    m.from_address = *user;
    m.to = to;
    m.subject = subject;
    m.html = body;
    m.date = core::UnixNow();
    const size_t at = user->find('@');
    m.message_id = core::GetRandomString(24) + "@" + (at == std::string::npos ? "localhost" : user->substr(at + 1));
    ok = SendSmtp(server, m, err);
  }
  if (!ok) core::LogLine(*err);
  return ok;
}

}  // namespace karuv::accounts
