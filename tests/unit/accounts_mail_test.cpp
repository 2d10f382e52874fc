/*
 * Tests the code that recognises mail addresses, fills in mail templates, encodes headers,
 * composes MIME messages and builds SMTP URLs. The address matchers are held to a std::regex
 * pattern as the reference, encoded headers are decoded again and compared with their input, and a
 * composed message is taken apart at its boundaries and its base64 undone. DecodeWords serves the
 * header tests and checks the form of the encoding while it decodes. The two SendSmtp calls pass
 * addresses that must be refused before a connection is tried, so no mail server is needed.
 */
#include "accounts/mail.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"

namespace karuv::accounts {
namespace {

// The address pattern the code request is defined by.
const std::regex kAddress(R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)");

TEST(MailAddressTest, IsEmailTable) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"a@b.c", true},
      {"first.last+tag@mail-host.example.org", true},
      {"write to bob@example.com today", true},  // not anchored
      {"<bob@example.com>", true},
      {"x y@b.c", true},
      {"bob@example", false},  // no dot after the at sign
      {"bob.example.com", false},
      {"@example.com", false},
      {"bob@.com", false},
      {"bob@example.", false},
      {"bob@-x.com", false},
      {"bob.@x.com", false},  // the at sign needs a word character before it
      {"é@x.com", false},     // \w is ASCII only
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmail(c.text), c.want) << c.text;
}

// The hand-written matchers agree with the pattern on short texts made of
// the characters that matter to it.
TEST(MailAddressTest, MatchersAgreeWithThePattern) {
  // The two bytes of é are drawn separately, so the texts also hold lone halves of a UTF-8
  // character, which must count as non-word bytes.
  const std::string alphabet = "a_1-+.@ \xc3\xa9<";
  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    size_t len = rng() % 12;
    for (size_t j = 0; j < len; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(IsEmail(s), std::regex_search(s, kAddress)) << s;
    ASSERT_EQ(IsSingleAddress(s), std::regex_match(s, kAddress)) << s;
  }
}

// IsSingleAddress must cover the whole text, because an accepted line break, comma or bracket
// could add a second recipient or an SMTP command.
TEST(MailAddressTest, SingleAddressRefusesInjection) {
  for (const char* bad : {"a@b.c\r\nRCPT TO:<x@y.z>", "a@b.c\n", "a@b.c,x@y.z", "a@b.c x@y.z", "<a@b.c>", "a@b.c>",
                          "a@@b.c", "a@b@c.d", "Bob <a@b.c>"}) {
    EXPECT_FALSE(IsSingleAddress(bad)) << bad;
  }
  EXPECT_FALSE(IsSingleAddress(std::string("a@b.c\0x", 7)));
  // This text of 255 characters fits the pattern, so only a limit on length can refuse it.
  EXPECT_FALSE(IsSingleAddress(std::string(250, 'a') + "@b.cc"));
  EXPECT_TRUE(IsSingleAddress("a.b-c+d@e-f.g.h"));
}

TEST(MailTemplateTest, BodiesByKind) {
  EXPECT_EQ(MailTemplate("reg", "123456", "云盘"),
            "感谢注册云盘 <br> 本次验证码为：123456，请妥善保管，有效期为十分钟。<br>感谢您的注册");
  // The site name goes into an HTML body, so its markup characters must come out as entities.
  EXPECT_EQ(MailTemplate("reg", "1", "<b>A & B</b>"),
            "感谢注册&lt;b&gt;A &amp; B&lt;/b&gt; <br> "
            "本次验证码为：1，请妥善保管，有效期为十分钟。<br>感谢您的注册");
  EXPECT_EQ(MailTemplate("forget", "654321", "x"),
            "您正在通过邮箱找回密码，验证码为：654321，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢"
            "您的支持！");
  EXPECT_EQ(MailTemplate("bangding", "111111", "x"),
            "您正在使用第三方登录绑定邮箱，验证码为：111111，如不是您亲自操作请忽略。请妥善保管，有效期十分钟"
            "。感谢您的支持！");
  // An unknown kind yields an empty body, and kinds are compared with case, so "REG" is unknown
  // too.
  EXPECT_EQ(MailTemplate("other", "1", "x"), "");
  EXPECT_EQ(MailTemplate("REG", "1", "x"), "");
}

// Decodes a folded run of encoded words; fails the test on any other form.
std::string DecodeWords(const std::string& header) {
  std::string out;
  size_t pos = 0;
  while (pos < header.size()) {
    // Words after the first are preceded by CRLF and one space, the folding that keeps a long
    // header a single header. Those 3 bytes are skipped before the next word is read.
    if (pos > 0) {
      EXPECT_EQ(header.compare(pos, 3, "\r\n "), 0) << header;
      pos += 3;
    }
    size_t end = header.find("?=", pos);
    EXPECT_NE(end, std::string::npos);
    std::string word = header.substr(pos, end + 2 - pos);
    // RFC 2047 limits an encoded word to 75 characters, including its markers.
    EXPECT_LE(word.size(), 75u);
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    std::string bytes, err;
    // The prefix takes 10 characters and the closing "?=" takes 2, hence the start at 10 and the
    // length of size - 12.
    EXPECT_TRUE(core::Base64Decode(word.substr(10, word.size() - 12), &bytes, &err)) << word;
    // Every word holds whole characters.
    EXPECT_FALSE(!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) << word;
    out += bytes;
    pos = end + 2;
  }
  return out;
}

TEST(MailHeaderTest, EncodedWords) {
  EXPECT_EQ(EncodeHeaderText("Plain subject"), "Plain subject");
  EXPECT_EQ(EncodeHeaderText("邮箱验证"), "=?UTF-8?B?6YKu566x6aqM6K+B?=");
  // These texts need encoding for different reasons: characters outside ASCII, lengths that need
  // several words, a line break that would start a new header, and a literal "=?" that a reader
  // could take for an encoded word.
  const std::vector<std::string> texts = {
      "用户绑定邮箱验证",
      std::string(40, 'x') + "é" + std::string(40, 'y'),
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三",
      "a\r\nBcc: victim@example.com",
      "looks =?like?= a word",
  };
  for (const std::string& t : texts) {
    std::string h = EncodeHeaderText(t);
    EXPECT_EQ(DecodeWords(h), t) << h;
  }
  // Invalid UTF-8 is repaired rather than sent.
  EXPECT_EQ(DecodeWords(EncodeHeaderText("a\xff")), "a\xEF\xBF\xBD");
}

TEST(MailHeaderTest, Mailboxes) {
  EXPECT_EQ(FormatMailbox("", "a@b.c"), "<a@b.c>");
  EXPECT_EQ(FormatMailbox("Team Drive", "a@b.c"), "\"Team Drive\" <a@b.c>");
  // Inside a quoted name both the quote and the backslash need a backslash before them, or the
  // quoted string would end early.
  EXPECT_EQ(FormatMailbox("say \"hi\" \\", "a@b.c"), "\"say \\\"hi\\\" \\\\\" <a@b.c>");
  EXPECT_EQ(FormatMailbox("云盘", "a@b.c"), "=?UTF-8?B?5LqR55uY?= <a@b.c>");
  const std::string injected = FormatMailbox("x\r\nBcc: y@z.w", "a@b.c");
  // The part before " <" is the encoded name. The line break survives only inside the base64, so
  // no Bcc header comes into being.
  EXPECT_EQ(DecodeWords(injected.substr(0, injected.find(" <"))), "x\r\nBcc: y@z.w");
}

// The last case is the leap day of 2000, a century year that is a leap year because 400 divides
// it.
TEST(MailHeaderTest, Dates) {
  EXPECT_EQ(MailDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(MailDate(1631000000), "Tue, 07 Sep 2021 07:33:20 +0000");
  EXPECT_EQ(MailDate(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
}

TEST(MailMessageTest, ComposedMessage) {
  MailMessage m;
  m.from_name = "网盘";
  m.from_address = "noreply@example.com";
  m.to = "bob@example.org";
  m.subject = "找回密码";
  // The run of 100 x makes the base64 longer than one line, so the line splitting is exercised as
  // well.
  m.html = std::string("验证码为：123456<br>A &amp; B ") + std::string(100, 'x');
  m.date = 0;
  m.message_id = "abc@example.com";
  const std::string msg = ComposeMail(m);
  const size_t split = msg.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Taking split + 2 characters keeps the CRLF that ends the last header and leaves out the empty
  // line.
  EXPECT_EQ(msg.substr(0, split + 2),
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "From: =?UTF-8?B?572R55uY?= <noreply@example.com>\r\n"
            "To: <bob@example.org>\r\n"
            "Subject: =?UTF-8?B?5om+5Zue5a+G56CB?=\r\n"
            "Message-ID: <abc@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"=_karuv_alternative\"\r\n");
  // Two parts, the text alternative first, each in base64 lines.
  const std::string body = msg.substr(split + 4);
  ASSERT_TRUE(body.ends_with("--=_karuv_alternative--\r\n"));
  std::vector<std::pair<std::string, std::string>> parts;
  size_t at = 0;
  // The search text includes the CRLF, so the closing delimiter, which has "--" in that place,
  // does not start another part.
  while ((at = body.find("--=_karuv_alternative\r\n", at)) != std::string::npos) {
    at += std::string_view("--=_karuv_alternative\r\n").size();
    const size_t head_end = body.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = body.substr(at, head_end + 2 - at);
    // Without the CRLF this finds either the next opening delimiter or the closing one, whichever
    // ends the current part.
    const size_t next = body.find("--=_karuv_alternative", head_end);
    std::string joined;
    size_t pos = head_end + 4;
    while (pos < next) {
      size_t eol = body.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos);
      EXPECT_LE(eol - pos, 76u);
      joined += body.substr(pos, eol - pos);
      pos = eol + 2;
    }
    std::string decoded, err;
    ASSERT_TRUE(core::Base64Decode(joined, &decoded, &err));
    parts.emplace_back(head, decoded);
    // Resuming exactly at the delimiter lets the loop condition match it again as the start of the
    // next part, or end the loop at the closing one.
    at = next;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n");
  // The plain text is derived from the HTML: the br tag becomes CRLF and "&amp;" becomes "&".
  EXPECT_EQ(parts[0].second, "验证码为：123456\r\nA & B " + std::string(100, 'x'));
  EXPECT_EQ(parts[1].first, "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(parts[1].second, m.html);
  // No bare line feeds anywhere.
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\n') EXPECT_EQ(msg[i - 1], '\r') << i;
  }
}

TEST(SmtpTest, LoopbackHosts) {
  for (const char* h :
       {"localhost", "LocalHost", "localhost.", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "::", "::ffff:10.0.0.1", "localhost.example.com",
                        "mail.localhost.evil", "127.0.0.1.nip.io", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// Port 465 selects smtps, TLS from the first byte, and the other accepted ports here give smtp. An
// IPv6 host ends up in exactly one pair of brackets, whether or not it came with them.
TEST(SmtpTest, Urls) {
  struct Case {
    const char* host;
    int64_t port;
    const char* url;  // nullptr: refused
  };
  const Case cases[] = {
      {"smtp.example.com", 465, "smtps://smtp.example.com:465"},
      {"smtp.example.com", 587, "smtp://smtp.example.com:587"},
      {"smtp.example.com", 25, "smtp://smtp.example.com:25"},
      {"127.0.0.1", 2525, "smtp://127.0.0.1:2525"},
      {"::1", 465, "smtps://[::1]:465"},
      {"[::1]", 25, "smtp://[::1]:25"},
      {"smtp.example.com", 0, nullptr},
      {"smtp.example.com", 65536, nullptr},
      {"smtp.example.com/x", 25, nullptr},
      {"user@smtp.example.com", 25, nullptr},
      {"smtp.example.com:26", 25, nullptr},
      {"smtp example.com", 25, nullptr},
      {"-x", 25, nullptr},
      {"", 25, nullptr},
  };
  for (const Case& c : cases) {
    std::string url, err;
    bool ok = SmtpUrl(SmtpServer{c.host, c.port, "u", "p"}, &url, &err);
    EXPECT_EQ(ok, c.url != nullptr) << c.host << " " << c.port;
    if (ok && c.url) EXPECT_EQ(url, c.url);
  }
}

// The exact error text shows that the address check refused the mail and not a failed connection
// to port 1. Each half spoils one address and keeps the other valid.
TEST(SmtpTest, RefusesBadAddressesBeforeConnecting) {
  MailMessage m;
  m.from_address = "a@b.c";
  m.to = "x@y.z\r\nDATA";
  std::string err;
  EXPECT_FALSE(SendSmtp(SmtpServer{"127.0.0.1", 1, "a@b.c", "p"}, m, &err));
  EXPECT_EQ(err, "recipient is not exactly one address");
  m.to = "x@y.z";
  m.from_address = "a@b.c>";
  EXPECT_FALSE(SendSmtp(SmtpServer{"127.0.0.1", 1, "a@b.c", "p"}, m, &err));
  EXPECT_EQ(err, "sender is not exactly one address");
}

}  // namespace
}  // namespace karuv::accounts
