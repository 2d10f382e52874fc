/*
 * Checks the parsing of multipart form bodies and of the boundary parameter in their Content-Type.
 * The two tables of bodies run through ExpectParts, which calls ParseMultipart and compares either
 * the parts in order or the exact refusal text. The size tests build bodies from the parser's own
 * limits, so they follow those constants when they change. The boundary test calls
 * MultipartBoundary directly. Parsed data points into the body, so a body must outlive the parts
 * read from it.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karuv::http {
namespace {

// The tables fill this by position, and all four members are strings, so swapped values still
// compile and show up as a failed comparison.
struct Expected {
  std::string name, filename, content_type, data;
};

// A case with an empty err is expected to parse, even into no parts at all. A refusal therefore
// needs its text here, or ExpectParts takes it for a good body.
struct BodyCase {
  std::string label;
  std::string content_type;
  std::string body;
  std::vector<Expected> parts;  // when err is empty
  std::string err = {};         // the refusal text, for a bad body
};

// With this boundary a part starts after a line "--XyZ" and the form ends at "--XyZ--".
constexpr char kForm[] = "multipart/form-data; boundary=XyZ";

// Chooses the expected outcome by c.err. The label goes into each message because the tables run
// in a loop, where a line number alone would not tell which case failed.
void ExpectParts(const BodyCase& c) {
  std::vector<MultipartPart> parts;
  std::string err;
  bool ok = ParseMultipart(c.body, c.content_type, &parts, &err);
  if (!c.err.empty()) {
    EXPECT_FALSE(ok) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    // A refusal leaves no parts behind, even if some came before the bad line: in "garbage after a
    // delimiter" the part a is complete when the parser gives up.
    EXPECT_TRUE(parts.empty()) << c.label;
    return;
  }
  ASSERT_TRUE(ok) << c.label << ": " << err;
  // The loop below indexes c.parts by the size of parts, so a mismatch has to stop here. ASSERT
  // returns from this function alone, and the remaining cases of the table still run.
  ASSERT_EQ(parts.size(), c.parts.size()) << c.label;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, c.parts[i].name) << c.label << " #" << i;
    EXPECT_EQ(parts[i].filename, c.parts[i].filename) << c.label << " #" << i;
    EXPECT_EQ(parts[i].content_type, c.parts[i].content_type) << c.label << " #" << i;
    EXPECT_EQ(parts[i].data, c.parts[i].data) << c.label << " #" << i;
    // The data is a view into the body, not a copy.
    EXPECT_GE(parts[i].data.data(), c.body.data()) << c.label;
    // Together with the check above this keeps the whole view inside the body. It holds for empty
    // data too: a default view with a null pointer would fail the lower bound.
    EXPECT_LE(parts[i].data.data() + parts[i].data.size(), c.body.data() + c.body.size())
        << c.label;
  }
}

TEST(MultipartTest, WellFormedBodies) {
  // The length is given because the bytes contain a NUL; without it the string would end after 8
  // of its 10 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  // The line end before a delimiter belongs to the delimiter, so "\r\n\r\n--XyZ--" leaves "\r\n"
  // as data. Which line end counts follows the delimiter lines: where they end in a bare LF,
  // "one\r\n" keeps its CR and gives "one\r". A disposition other than form-data gives no name but
  // keeps its filename, and a repeated parameter voids both. A filename loses its path up to the
  // last slash, while backslashes stay.
  const BodyCase cases[] = {
      {"browser form with preamble and epilogue",
       kForm,
       "This is the preamble.\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"path\"\r\n"
       "\r\n"
       "/docs\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
       "Content-Type: image/png\r\n"
       "\r\n" +
           png +
           "\r\n"
           "--XyZ--\r\n"
           "epilogue, ignored\r\n",
       {{"path", "", "", "/docs"}, {"file", "a.png", "image/png", png}}},
      {"bare LF line ends throughout",
       kForm,
       "--XyZ\n"
       "Content-Disposition: form-data; name=a\n"
       "\n"
       "one\r\n"
       "--XyZ\n"
       "content-disposition: form-data; name=b\n"
       "\n"
       "two\n"
       "--XyZ--",
       {{"a", "", "", "one\r"}, {"b", "", "", "two"}}},
      {"quoted boundary with a blank, LWSP after boundary lines",
       "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"",
       "--a b:c \t\r\n"
       "Content-Disposition: form-data; name=x\r\n"
       "\r\n"
       "v\r\n"
       "--a b:c--  \r\n",
       {{"x", "", "", "v"}}},
      {"empty form", kForm, "--XyZ--", {}},
      {"empty data and data with line ends",
       kForm,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=empty\r\n"
       "\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=crlf\r\n"
       "\r\n"
       "\r\n\r\n"
       "--XyZ--\r\n",
       {{"empty", "", "", ""}, {"crlf", "", "", "\r\n"}}},
      {"near-boundaries stay data",
       kForm,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=d\r\n"
       "\r\n"
       "--XyZ-x\r\n--XyZX\r\n--XyZ-\nend --XyZ\r\n"
       "--XyZ--\r\n",
       {{"d", "", "", "--XyZ-x\r\n--XyZX\r\n--XyZ-\nend --XyZ"}}},
      {"parameter syntax",
       kForm,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"a\\\"b\"; filename=\"C:\\dir\\x.txt\"\r\n"
       "\r\n"
       "1\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"dir/sub/up.txt\"\r\n"
       "\r\n"
       "2\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=f; filename=\"fallback.txt\"; "
       "filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt;\r\n"
       "\r\n"
       "3\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name*0=\"na\"; name*1=\"me\"; filename*=latin1''x\r\n"
       "\r\n"
       "4\r\n"
       "--XyZ--\r\n",
       {{"a\"b", "C:\\dir\\x.txt", "", "1"},
        {"f", "up.txt", "", "2"},
        {"f", "\xe4\xbd\xa0\xe5\xa5\xbd.txt", "", "3"},
        {"name", "", "", "4"}}},
      {"headers: folding, case, first wins, unnamed parts",
       kForm,
       "--XyZ\r\n"
       "CONTENT-DISPOSITION: form-data;\r\n"
       "\t name=\"folded\"\r\n"
       "content-type: text/plain  \r\n"
       "Content-Type: image/gif\r\n"
       "X-Other: x\r\n"
       ": no name\r\n"
       "\r\n"
       "a\r\n"
       "--XyZ\r\n"
       "Content-Type: text/plain\r\n"
       "\r\n"
       "no disposition\r\n"
       "--XyZ\r\n"
       "Content-Disposition: attachment; name=n; filename=att.bin\r\n"
       "\r\n"
       "b\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=dup; name=dup\r\n"
       "\r\n"
       "c\r\n"
       "--XyZ--\r\n",
       {{"folded", "", "text/plain", "a"},
        {"", "", "text/plain", "no disposition"},
        {"", "att.bin", "", "b"},
        {"", "", "", "c"}}},
      {"a body ending inside part headers ends the form",
       kForm,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=a\r\n"
       "\r\n"
       "1\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-da",
       {{"a", "", "", "1"}}},
  };
  for (const BodyCase& c : cases) ExpectParts(c);
}

TEST(MultipartTest, RefusedBodies) {
  // Ends right after the data, with no line end or delimiter, so each case can append its own
  // faulty ending.
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue";
  // The texts are compared whole. An unclosed part gives "unexpected EOF" if it has a name and
  // "NextPart: EOF" if it has none. Quoted lines show control bytes escaped, so byte 1 appears as
  // the four characters \x01, while printable UTF-8 stays as it is. After CRLF delimiter lines, a
  // closing line that ends in a bare LF is refused.
  const BodyCase cases[] = {
      {"empty body", kForm, "", {}, "multipart: NextPart: EOF"},
      {"no boundary at all", kForm, "just text\r\nmore\r\n", {}, "multipart: NextPart: EOF"},
      {"named part never closed", kForm, part, {}, "unexpected EOF"},
      {"named part closed only by a prefix", kForm, part + "\r\n--XyZ-", {}, "unexpected EOF"},
      {"unnamed part never closed", kForm, "--XyZ\r\n\r\ndata", {}, "multipart: NextPart: EOF"},
      {"body ends on a delimiter line", kForm, part + "\r\n--XyZ", {}, "multipart: NextPart: EOF"},
      {"garbage after a delimiter",
       kForm,
       part + "\r\n--XyZ x\r\n",
       {},
       "multipart: expecting a new Part; got line \"--XyZ x\\r\\n\""},
      {"final boundary with a bare LF in a CRLF body",
       kForm,
       part + "\r\n--XyZ--\n",
       {},
       "multipart: expecting a new Part; got line \"--XyZ--\\n\""},
      {"empty part then garbage",
       kForm,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ\tjunk\r\n",
       {},
       "multipart: unexpected line in Next(): \"--XyZ\\tjunk\\r\\n\""},
      {"header without colon",
       kForm,
       "--XyZ\r\nNoColon\xe4\xbd\xa0\x01\r\n\r\nx\r\n--XyZ--",
       {},
       "malformed MIME header: missing colon: \"NoColon\xe4\xbd\xa0\\x01\""},
      {"folded first header",
       kForm,
       "--XyZ\r\n Content-Type: x\r\n\r\nx\r\n--XyZ--",
       {},
       "malformed MIME header initial line:  Content-Type: x"},
      {"not form data",
       "multipart/mixed; boundary=XyZ",
       "--XyZ--",
       {},
       "request Content-Type isn't multipart/form-data"},
      {"bad media type",
       "multipart/form-data; boundary=\"XyZ",
       "--XyZ--",
       {},
       "request Content-Type isn't multipart/form-data"},
      {"no boundary parameter",
       "multipart/form-data; charset=utf-8",
       "--XyZ--",
       {},
       "no multipart boundary param in Content-Type"},
      {"boundary too long",
       "multipart/form-data; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') + "--",
       {},
       "no multipart boundary param in Content-Type"},
  };
  for (const BodyCase& c : cases) ExpectParts(c);
}

// Builds a closed form of n parts that share one name; repeated names stay separate parts and
// count separately.
std::string Parts(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i)
    body += "--XyZ\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
  return body + "--XyZ--\r\n";
}

// The limit is inclusive: exactly kMaxMultipartParts parse, one more refuses the whole body.
TEST(MultipartTest, PartCountLimit) {
  std::vector<MultipartPart> parts;
  std::string err;
  std::string body = Parts(kMaxMultipartParts);
  ASSERT_TRUE(ParseMultipart(body, kForm, &parts, &err)) << err;
  EXPECT_EQ(parts.size(), kMaxMultipartParts);
  // The views in parts still refer to the old text, so they must not be read after this
  // assignment.
  body = Parts(kMaxMultipartParts + 1);
  EXPECT_FALSE(ParseMultipart(body, kForm, &parts, &err));
  EXPECT_EQ(err, "multipart: message too large");
}

TEST(MultipartTest, HeaderSizeLimit) {
  const std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  // Header block = head + pad + "\r\n\r\n".
  for (size_t total : {kMaxPartHeaderBytes, kMaxPartHeaderBytes + 1}) {
    // The 4 is the CRLF that ends the pad line plus the blank line. head has 47 bytes, so the pad
    // is total - 51; the subtraction is unsigned and needs a limit of at least 51.
    std::string block = head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
    // Guards the arithmetic above, since a block one byte off would test the wrong side of the
    // limit.
    ASSERT_EQ(block.size(), total);
    std::string body = "--XyZ\r\n" + block + "x\r\n--XyZ--\r\n";
    std::vector<MultipartPart> parts;
    std::string err;
    bool ok = ParseMultipart(body, kForm, &parts, &err);
    if (total == kMaxPartHeaderBytes) {
      EXPECT_TRUE(ok) << err;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "multipart: message too large");
    }
  }
  // A header line that never ends is cut off at the limit too.
  std::string body = "--XyZ\r\nX: " + std::string(2 * kMaxPartHeaderBytes, 'p');
  std::vector<MultipartPart> parts;
  std::string err;
  // A body that ends inside part headers otherwise just ends the form, as in WellFormedBodies, so
  // the error here has to come from the size limit.
  EXPECT_FALSE(ParseMultipart(body, kForm, &parts, &err));
  EXPECT_EQ(err, "multipart: message too large");
}

TEST(MultipartTest, Boundary) {
  // Any multipart type will do here, multipart/mixed included, though ParseMultipart itself
  // refuses that one. A boundary may have up to 70 characters; 71 is in the bad list below.
  const std::pair<std::string, std::string> good[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b\"", "a b"},
      {"MULTIPART/FORM-DATA; Boundary=----WebKitFormBoundaryx; charset=utf-8",
       "----WebKitFormBoundaryx"},
      {"multipart/mixed; boundary=m;", "m"},
      {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
      {"multipart/form-data; boundary=\"q\\\"uote\"", "q\"uote"},
  };
  for (const auto& [header, want] : good) {
    std::string boundary;
    EXPECT_TRUE(MultipartBoundary(header, &boundary)) << header;
    EXPECT_EQ(boundary, want) << header;
  }
  // A blank in the boundary needs quotes: a b is refused here, while "a b" in quotes is accepted
  // above. An empty value counts as none, quoted or not, and a repeated parameter is refused
  // instead of taking the first.
  const std::string bad[] = {
      "",
      "multipart/form-data",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"\"",
      "multipart/form-data; boundary=" + std::string(71, 'z'),
      "text/plain; boundary=abc",
      "multipart/form-data; boundary=a; boundary=b",
      "multipart/form-data; boundary=\"open",
      "multipart/form-data boundary=abc",
      "multipart/form-data; boundary=a b",
  };
  for (const std::string& header : bad) {
    std::string boundary;
    EXPECT_FALSE(MultipartBoundary(header, &boundary)) << header;
  }
}

}  // namespace
}  // namespace karuv::http
