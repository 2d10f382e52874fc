/*
 * Checks the multipart/form-data reader in both its shapes: ParseMultipart over a whole body and
 * MultipartStream over a body that comes in pieces. One table of good bodies and one of refused
 * bodies serve both, so the two must agree on parts and on error texts wherever the body is cut.
 * For the stream, a receiver joins the data of each part again, and a helper runs the calls in
 * their order: Begin, Feed for each piece, then Finish. The boundary parameter and the delimiter
 * search are also tested alone.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karuv::http {
namespace {

// Owns its strings, so it can also hold what a stream delivered after the pieces are gone.
struct Expected {
  std::string name, filename, content_type, data;
};

// A row with err set is a refused body, and its parts are then not compared.
struct BodyCase {
  std::string label;
  std::string content_type;
  std::string body;
  std::vector<Expected> parts;  // when err is empty
  std::string err = {};         // the refusal text, for a bad body
};

// With this boundary a delimiter line is "--XyZ" and the final one "--XyZ--".
constexpr char kForm[] = "multipart/form-data; boundary=XyZ";

// Runs one row through the whole-body parser. A refusal must leave no parts behind, even when
// earlier parts of the body were complete. The views in `parts` point into c.body, so the row has
// to outlive them.
void ExpectParts(const BodyCase& c) {
  std::vector<MultipartPart> parts;
  std::string err;
  bool ok = ParseMultipart(c.body, c.content_type, &parts, &err);
  if (!c.err.empty()) {
    EXPECT_FALSE(ok) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    EXPECT_TRUE(parts.empty()) << c.label;
    return;
  }
  ASSERT_TRUE(ok) << c.label << ": " << err;
  // The counts must agree before the loop uses one index for both lists.
  ASSERT_EQ(parts.size(), c.parts.size()) << c.label;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, c.parts[i].name) << c.label << " #" << i;
    EXPECT_EQ(parts[i].filename, c.parts[i].filename) << c.label << " #" << i;
    EXPECT_EQ(parts[i].content_type, c.parts[i].content_type) << c.label << " #" << i;
    EXPECT_EQ(parts[i].data, c.parts[i].data) << c.label << " #" << i;
    // The data is a view into the body, not a copy.
    EXPECT_GE(parts[i].data.data(), c.body.data()) << c.label;
    EXPECT_LE(parts[i].data.data() + parts[i].data.size(), c.body.data() + c.body.size()) << c.label;
  }
}

// The rows fix the finer rules. In the LF body, "one\r\n" before a delimiter yields "one\r",
// because only the LF belongs to the delimiter there. "--XyZ-x" and "end --XyZ" stay data: a
// delimiter starts a line and has nothing but blanks or the final dashes after it.
std::vector<BodyCase> WellFormedCases() {
  // The length is given because the bytes include a NUL, where a plain C string would end. They
  // also hold a CRLF that must stay data.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  // File names lose directories before a "/", while backslashes stay. A UTF-8 filename* beats
  // filename, and one in latin1 is ignored. A repeated parameter voids the disposition, so that
  // part has no name. An attachment keeps its file name but gets no field name.
  return {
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
}

TEST(MultipartTest, WellFormedBodies) {
  // A failed ASSERT in ExpectParts leaves only that call, so the remaining rows still run.
  for (const BodyCase& c : WellFormedCases()) ExpectParts(c);
}

// The error text depends on how far the body got. An open named part gives "unexpected EOF", an
// open unnamed one "NextPart: EOF". After "value", the tail "\r\n--XyZ-" closes nothing, while
// "\r\n--XyZ" closes the part and leaves the form waiting for the next.
std::vector<BodyCase> RefusedCases() {
  // One part still open: its data has no line end yet, so each row adds its own ending.
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue";
  // Messages quote the offending line with control bytes escaped, so CRLF shows as \r\n and byte 1
  // as \x01, while UTF-8 text stays readable. A final boundary ending in a bare LF is refused here
  // because the other lines end in CRLF.
  return {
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
}

TEST(MultipartTest, RefusedBodies) {
  for (const BodyCase& c : RefusedCases()) ExpectParts(c);
}

// A closed form of n equal parts, 52 bytes each. With n = 0 only the final boundary is left.
std::string Parts(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
  return body + "--XyZ--\r\n";
}

TEST(MultipartTest, PartCountLimit) {
  std::vector<MultipartPart> parts;
  std::string err;
  std::string body = Parts(kMaxMultipartParts);
  // The limit itself is still allowed; one part more is refused.
  ASSERT_TRUE(ParseMultipart(body, kForm, &parts, &err)) << err;
  EXPECT_EQ(parts.size(), kMaxMultipartParts);
  // This replaces the bytes that the views in `parts` point to, so the list must not be read as
  // data after this line.
  body = Parts(kMaxMultipartParts + 1);
  EXPECT_FALSE(ParseMultipart(body, kForm, &parts, &err));
  EXPECT_EQ(err, "multipart: message too large");
}

// The limit counts a part's header block with its closing blank line, but not the delimiter line
// before it.
TEST(MultipartTest, HeaderSizeLimit) {
  const std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  // Header block = head + pad + "\r\n\r\n".
  for (size_t total : {kMaxPartHeaderBytes, kMaxPartHeaderBytes + 1}) {
    // The 4 stands for the two line ends that close the block; the line end inside `head` is
    // already in its size.
    std::string block = head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
    // Guards the arithmetic above: a block one byte off would test the wrong side of the limit.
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
  EXPECT_FALSE(ParseMultipart(body, kForm, &parts, &err));
  EXPECT_EQ(err, "multipart: message too large");
}

// Reads only the boundary parameter, and for multipart types other than form-data too;
// ParseMultipart is the one that refuses "multipart/mixed".
TEST(MultipartTest, Boundary) {
  // Type and parameter names match in either case, a closing semicolon is allowed, quotes are
  // removed with their escapes, and 70 characters is the longest boundary.
  const std::pair<std::string, std::string> good[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b\"", "a b"},
      {"MULTIPART/FORM-DATA; Boundary=----WebKitFormBoundaryx; charset=utf-8", "----WebKitFormBoundaryx"},
      {"multipart/mixed; boundary=m;", "m"},
      {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
      {"multipart/form-data; boundary=\"q\\\"uote\"", "q\"uote"},
  };
  for (const auto& [header, want] : good) {
    std::string boundary;
    EXPECT_TRUE(MultipartBoundary(header, &boundary)) << header;
    EXPECT_EQ(boundary, want) << header;
  }
  // An empty value, 71 characters, a repeated parameter, an open quote, a missing semicolon and an
  // unquoted blank each refuse the header.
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

// ---- Read as it arrives ----

// What a stream told, each part's data joined, and whether each part ended.
class Heard : public MultipartReceiver {
 public:
  // Copies the part's texts and starts it with no data; the bytes follow through OnData.
  void OnPart(const MultipartPart& p) override {
    parts.push_back({p.name, p.filename, p.content_type, ""});
    ended.push_back(false);
  }
  // Relies on OnPart having come first, since the bytes go to the newest part. The stream must not
  // pass on empty runs, even when a piece is empty.
  void OnData(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    parts.back().data.append(bytes);
  }
  void OnPartEnd() override { ended.back() = true; }
  // Runs in step with `ended`: OnPart adds to both, so one index serves the two.
  std::vector<Expected> parts;
  std::vector<bool> ended;
};

// Parts can be present although ok is false, because a stream hands them out before it knows how
// the body ends.
struct Outcome {
  bool ok = false;
  std::string err;
  std::vector<Expected> parts;
  std::vector<bool> ended;
};

// `body` fed in pieces cut at the ascending offsets `cuts`.
Outcome Stream(const std::string& content_type, std::string_view body, const std::vector<size_t>& cuts) {
  // Declared before the stream that holds its address, so it is destroyed after it.
  Heard heard;
  MultipartStream stream(&heard);
  Outcome out;
  // A content type that is refused ends here, with the text from Begin and no parts.
  if (!stream.Begin(content_type, &out.err)) return out;
  size_t at = 0;
  bool fed = true;
  for (size_t cut : cuts) {
    // Feed stands on the left of && so that it is called for every piece, even after one was
    // refused. A cut equal to the last one feeds an empty piece; a cut beyond the body would make
    // a later substr throw.
    fed = stream.Feed(body.substr(at, cut - at)) && fed;
    at = cut;
  }
  fed = stream.Feed(body.substr(at)) && fed;
  // Only Finish can tell that a body stopped too early, so every Feed may succeed and the form
  // still be refused.
  out.ok = stream.Finish();
  EXPECT_TRUE(fed || !out.ok) << "a refused piece refuses the body";
  if (!out.ok) out.err = stream.error();
  out.parts = heard.parts;
  out.ended = heard.ended;
  return out;
}

std::string Describe(const std::vector<size_t>& cuts) {
  std::string s = "cut at";
  for (size_t c : cuts) s += " " + std::to_string(c);
  return s;
}

// Runs one row through the stream, cut as given. For a refused row only the error is compared:
// unlike the whole-body parser, the stream may have delivered parts before it met the fault.
void ExpectStreamed(const BodyCase& c, const std::vector<size_t>& cuts) {
  const Outcome out = Stream(c.content_type, c.body, cuts);
  const std::string where = c.label + ", " + Describe(cuts);
  if (!c.err.empty()) {
    EXPECT_FALSE(out.ok) << where;
    EXPECT_EQ(out.err, c.err) << where;
    return;
  }
  ASSERT_TRUE(out.ok) << where << ": " << out.err;
  ASSERT_EQ(out.parts.size(), c.parts.size()) << where;
  for (size_t i = 0; i < out.parts.size(); ++i) {
    EXPECT_EQ(out.parts[i].name, c.parts[i].name) << where << " #" << i;
    EXPECT_EQ(out.parts[i].filename, c.parts[i].filename) << where << " #" << i;
    EXPECT_EQ(out.parts[i].content_type, c.parts[i].content_type) << where << " #" << i;
    EXPECT_EQ(out.parts[i].data, c.parts[i].data) << where << " #" << i;
    // A form that is accepted has also closed each of its parts.
    EXPECT_TRUE(out.ended[i]) << where << " #" << i;
  }
}

// The delimiter search answers what std::string_view::find does, for
// needles of every length a delimiter may have placed at every offset near
// the ends of the 32-byte steps, in haystacks that repeat the needle's first
// and last bytes (each pair a near miss) or hold no match at all.
TEST(MultipartTest, FindDelimiterMatchesFind) {
  // Begins like a real delimiter. The letters added are all lower case, so the needle's closing
  // "Z" occurs nowhere else in it.
  std::string seed = "\r\n--";
  for (int i = 0; seed.size() < 80; ++i) seed += static_cast<char>('a' + i % 26);
  for (size_t k :
       {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{31}, size_t{32}, size_t{33}, size_t{45}, size_t{76}}) {
    // The needle is k bytes long: "Z" for 1, "\rZ" for 2, "\r\n--Z" for 5. The last two equal a
    // filler, so those haystacks are full of true matches.
    std::string needle = seed.substr(0, k - 1) + "Z";
    for (const std::string& filler : {std::string("\rZ"), std::string("x"), std::string("\r\n--Z")}) {
      // Among them an empty haystack, one a byte too short for the needle and one it fits exactly.
      for (size_t len : {size_t{0}, k - 1, k, size_t{31}, size_t{64}, size_t{100}, size_t{257}}) {
        std::string hay;
        while (hay.size() < len) hay += filler;
        // The filler can overshoot the length, and the cut may leave half a needle at the end.
        hay.resize(len);
        // Before a needle is planted the answer may be no match, and that has to agree too.
        EXPECT_EQ(FindDelimiter(hay, needle), std::string_view(hay).find(needle)) << k << " " << len;
        // Written as a sum because len - k would wrap around when the needle is the longer one.
        for (size_t at = 0; at + k <= len; ++at) {
          std::string planted = hay;
          planted.replace(at, k, needle);
          // Compared with find and not with `at`, since the filler may hold an earlier match.
          EXPECT_EQ(FindDelimiter(planted, needle), std::string_view(planted).find(needle))
              << "needle " << k << ", haystack " << len << ", at " << at;
        }
      }
    }
  }
  EXPECT_EQ(FindDelimiter("abc", ""), 0u);
}

// Every body of the tables above reads the same in pieces as whole: cut once
// anywhere, twice close together (a delimiter over three reads), and byte by
// byte.
TEST(MultipartStreamTest, EveryCutReadsAsTheWholeBody) {
  std::vector<BodyCase> cases = WellFormedCases();
  for (BodyCase& c : RefusedCases()) cases.push_back(std::move(c));
  for (const BodyCase& c : cases) {
    const size_t n = c.body.size();
    // Both ends are included, so the first or the last piece is empty once.
    for (size_t i = 0; i <= n; ++i) {
      // The braces make a list of one cut, not a list of i zeros.
      ExpectStreamed(c, {i});
      for (size_t gap = 1; gap <= 3 && i + gap <= n; ++gap) ExpectStreamed(c, {i, i + gap});
    }
    std::vector<size_t> bytes;
    // For an empty body this adds no cuts, and the row runs in one piece.
    for (size_t i = 1; i < n; ++i) bytes.push_back(i);
    ExpectStreamed(c, bytes);
  }
}

// The part count and header limits hold across pieces too.
TEST(MultipartStreamTest, LimitsAcrossPieces) {
  const std::string body = Parts(kMaxMultipartParts + 1);
  std::vector<size_t> cuts;
  // A step of 4093 is 37 more than a multiple of the 52-byte part, so the cuts keep moving to
  // other places within a part.
  for (size_t at = 7; at < body.size(); at += 4093) cuts.push_back(at);
  ExpectStreamed({"part count limit", kForm, body, {}, "multipart: message too large"}, cuts);
  const std::string endless = "--XyZ\r\nX: " + std::string(2 * kMaxPartHeaderBytes, 'p');
  // The cuts are fixed numbers and must stay inside the body, whose length follows
  // kMaxPartHeaderBytes.
  ExpectStreamed({"endless header line", kForm, endless, {}, "multipart: message too large"}, {100, 5000, 10300});
  // Blanks that fold a header line count too, also past the limit.
  const std::string folded = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n" +
                             std::string(2 * kMaxPartHeaderBytes, ' ') + "x\r\n\r\nv\r\n--XyZ--";
  ExpectStreamed({"folded past the limit", kForm, folded, {}, "multipart: message too large"}, {60, 9000, 15000});
  // Here nothing follows the blanks, so the body ends inside part headers: that closes the form
  // with the first part only, however many blanks there are. In the row before, the "x" after them
  // is what makes the header too large.
  const std::string blanks_at_end =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n"
      "--XyZ\r\nX: y\r\n" +
      std::string(2 * kMaxPartHeaderBytes, ' ');
  ExpectStreamed({"blanks at the end", kForm, blanks_at_end, {{"a", "", "", "v"}}}, {70, 9000, 15000});
}

// A chunk form as the front-ends send it, with a slice whose bytes look like
// the form's own lines, and parts after the file. Each row cuts it at marked
// places.
TEST(MultipartStreamTest, AChunkFormCutAtItsDelimiters) {
  // It starts with a bare LF and a boundary, which is no delimiter in a CRLF body, and ends with a
  // CR that stays data although the delimiter's own CR comes right after it.
  const std::string slice =
      "\n--XyZ at the start\r\n--XyZx\r\n--XyZ-\r\r\n\r\n-"
      "\r\n--Xy\r\n--XyZ-x ends with a CR\r";
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\nabc\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"7\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line end belongs to the delimiter and not to the file's data.
  const std::string tail = "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"driveid\"\r\n\r\n3\r\n--XyZ--\r\n";
  const std::string body = head + slice + tail;
  // The head closes with the blank line, so its size is the offset of the first data byte.
  const size_t data = head.size();
  const size_t end = data + slice.size();  // where the file's delimiter begins
  const BodyCase want{
      "chunk form",
      kForm,
      body,
      {{"hash", "", "", "abc"}, {"file", "7", "application/octet-stream", slice}, {"driveid", "", "", "3"}}};
  // Offsets count from there. In the slice the CR is byte 19 and its LF byte 20, so data + 20
  // parts them. In the delimiter, end + 1 lies between CR and LF, end + 4 before the "X" and end +
  // 7 after the "Z".
  const struct {
    const char* label;
    std::vector<size_t> cuts;
  } rows[] = {
      {"inside the part's blank line", {data - 1}},
      {"at the first data byte", {data}},
      {"after the near-delimiter at the start", {data + 1, data + 6}},
      {"between the data's CR and its LF", {data + 20}},
      {"before the delimiter's CR", {end}},
      {"between the delimiter's CR and LF", {end + 1}},
      {"inside the boundary", {end + 4}},
      {"after the boundary, before its line end", {end + 7}},
      {"around every byte of the delimiter", {end, end + 1, end + 2, end + 3, end + 4, end + 5, end + 6, end + 7}},
      {"inside the final boundary's dashes", {body.size() - 3}},
      {"after the last byte", {body.size()}},
  };
  // Each row puts in its own label, so a failure names the cut.
  for (const auto& row : rows)
    ExpectStreamed({std::string(row.label), want.content_type, want.body, want.parts}, row.cuts);
}

// A body cut short is no form, whatever the piece it ends in, and the part
// it ends in never ends.
TEST(MultipartStreamTest, AFormWithoutItsFinalBoundaryIsRefused) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"0\"\r\n\r\n";
  const std::string slice(200000, 'q');
  // The boundary decides the error: once "--XyZ" is complete the file part has ended and the form
  // lacks its next part, but a single dash after it leaves the part open.
  const struct {
    const char* label;
    std::string body;
    const char* err;
  } rows[] = {
      {"ends in the data", head + slice, "unexpected EOF"},
      {"ends in the delimiter's line end", head + slice + "\r", "unexpected EOF"},
      {"ends inside the boundary", head + slice + "\r\n--Xy", "unexpected EOF"},
      {"ends on one dash after the boundary", head + slice + "\r\n--XyZ-", "unexpected EOF"},
      {"ends on the delimiter", head + slice + "\r\n--XyZ", "multipart: NextPart: EOF"},
      {"a final boundary with more after its dashes", head + slice + "\r\n--XyZ--x", "multipart: NextPart: EOF"},
  };
  for (const auto& row : rows) {
    // Whole, cut 1000 bytes into the data, and with the last byte on its own.
    for (const std::vector<size_t>& cuts :
         {std::vector<size_t>{}, std::vector<size_t>{head.size() + 1000}, std::vector<size_t>{row.body.size() - 1}}) {
      const Outcome out = Stream(kForm, row.body, cuts);
      EXPECT_FALSE(out.ok) << row.label;
      EXPECT_EQ(out.err, row.err) << row.label;
      // The part is delivered although the form is refused, so a receiver may act on it for good
      // only after Finish.
      ASSERT_EQ(out.parts.size(), 1u) << row.label;
      // std::string makes this compare the texts and not two pointers.
      EXPECT_EQ(out.ended[0], std::string(row.err) != "unexpected EOF") << row.label;
    }
  }
}

// Bytes after the final boundary are never looked at; a refused body takes
// no more bytes.
TEST(MultipartStreamTest, TheEndsOfTheForm) {
  Heard heard;
  MultipartStream stream(&heard);
  std::string err;
  ASSERT_TRUE(stream.Begin(kForm, &err));
  EXPECT_TRUE(stream.Feed("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--\r\n"));
  // A second whole form after the first: Feed accepts the bytes, but its part "b" never reaches
  // the receiver.
  EXPECT_TRUE(stream.Feed("--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--\r\n"));
  EXPECT_TRUE(stream.Finish());
  EXPECT_EQ(heard.parts.size(), 1u);

  Heard refused;
  MultipartStream bad(&refused);
  ASSERT_TRUE(bad.Begin(kForm, &err));
  EXPECT_FALSE(bad.Feed("--XyZ\r\nNoColon\r\n"));
  // The rest would close the form, yet the refusal holds, and error() keeps the first reason.
  EXPECT_FALSE(bad.Feed("\r\nx\r\n--XyZ--"));
  EXPECT_FALSE(bad.Finish());
  EXPECT_EQ(bad.error(), "malformed MIME header: missing colon: \"NoColon\"");
  EXPECT_TRUE(refused.parts.empty());

  // Begin refuses the type and gives its reason through err, before a piece is fed.
  MultipartStream other(&refused);
  EXPECT_FALSE(other.Begin("application/json", &err));
  EXPECT_EQ(err, "request Content-Type isn't multipart/form-data");
}

}  // namespace
}  // namespace karuv::http
