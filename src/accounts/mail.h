// Outgoing mail: the address test, the code mail texts and one HTML mail
// sent over SMTP through libcurl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::accounts {

// True when an address stands anywhere in the text (the test of the code
// request; words before and after it are allowed).
bool IsEmail(std::string_view text);
// True when the whole text is exactly one plain address, local@domain, with
// no blank, bracket, comma, control character or second "@": the only form
// a recipient or the sender address may take.
bool IsSingleAddress(std::string_view text);

// The HTML body of a code mail of `kind` ("reg", "forget", "bangding");
// "" for any other kind. The site title is the setting domain_title.
std::string MailTemplate(std::string_view kind, std::string_view code);
std::string MailTemplate(std::string_view kind, std::string_view code, std::string_view site_title);

// A header text as it may stand in a header: printable ASCII as it is,
// anything else as RFC 2047 UTF-8 "B" words of at most 75 characters,
// folded onto continuation lines.
std::string EncodeHeaderText(std::string_view text);
// `"name" <address>`, the name encoded by EncodeHeaderText when it is not
// printable ASCII; `<address>` alone for an empty name.
std::string FormatMailbox(std::string_view name, std::string_view address);
// RFC 5322 date in UTC: "Thu, 01 Jan 1970 00:00:00 +0000".
std::string MailDate(int64_t unix_seconds);

struct MailMessage {
  std::string from_name;
  std::string from_address;
  std::string to;
  std::string subject;
  std::string html;
  int64_t date = 0;        // Unix seconds
  std::string message_id;  // without the angle brackets
};

// The whole message with CRLF line ends: Date, From, To, Subject,
// Message-ID, MIME-Version and a multipart/alternative body of a text/plain
// and the text/html part, both UTF-8 in base64 lines.
std::string ComposeMail(const MailMessage& m);

// "localhost", 127.0.0.0/8 and ::1 (also bracketed or IPv4-mapped).
bool IsLoopbackHost(std::string_view host);

struct SmtpServer {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string pass;
};

// smtps:// on port 465 (TLS from the first byte), smtp:// otherwise. False
// for a host that is no name or address literal, or a port out of range.
bool SmtpUrl(const SmtpServer& server, std::string* url, std::string* err);
// Sends `m` to m.to, authenticating as server.user. Off loopback the
// connection must be TLS (implicit or STARTTLS); to a loopback server a
// plain connection is upgraded when STARTTLS is offered. Certificates are
// always checked; the environment variable KARUV_EXTRA_CA names a CA file
// used in place of the system bundle file.
bool SendSmtp(const SmtpServer& server, const MailMessage& m, std::string* err);

// Whether the mail settings SendMail reads all hold a text: then a reset
// code can be mailed (the sign-in page offers the reset by it).
bool MailConfigured();

// One HTML mail with the settings smtphost, smtpport, smtpuser (login and
// sender address), smtppass and smtpname. A failure is logged and answered.
bool SendMail(const std::string& to, const std::string& subject, const std::string& body, std::string* err);

}  // namespace karuv::accounts
