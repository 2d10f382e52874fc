// The cloud services' XML replies as the S3, OSS and OBS clients read them:
// a table of replies with entities, character references, attributes,
// namespaces and prefixes, blanks, CDATA and malformed text, for the text of
// an element and for the presence of an Error element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/kinds/oss/oss_client.h"
#include "storage/kinds/xml_service.h"

namespace karuv::storage::xml_service {
namespace {

// Checks the XML reading shared by the storage clients by feeding literal replies through it. One
// table drives XmlText, which copies out the text of the first element with a given name, and a
// second drives XmlHasElement, which only answers whether such an element begins. The last test
// then goes through the OSS calls ParseInitiateResult and ErrorText, to show that decoded text
// reaches the upload handle and the error message. The tests share no state, so a new case is just
// another row.
struct TextCase {
  const char* name;
  std::string xml;
  // The local name without a prefix: a row asking for "UploadId" also matches <s3:UploadId>, as
  // long as the prefix is bound by an xmlns attribute.
  const char* tag;
  bool found;
  // Compared only when found is true; a row that expects a miss is checked against the starting
  // value in the loop instead.
  std::string text;
};

TEST(XmlReplies, TextOfTheFirstElement) {
  // Where a reply breaks decides the result. In <R><Key>k</Key><broken></R> the wanted element has
  // closed before the fault, so its text "k" stands, while in <R><Key>k</R> the fault comes before
  // Key closes and the call must report a miss. A parser that validated the whole reply first
  // would fail the "read up to the element only" row.
  const std::vector<TextCase> cases = {
      {"flat", "<R><UploadId>abc</UploadId></R>", "UploadId", true, "abc"},
      {"declaration and default namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</Key>"
       "<UploadId>u1</UploadId></InitiateMultipartUploadResult>",
       "UploadId", true, "u1"},
      {"prefixed namespace", "<s3:R xmlns:s3=\"urn:x\"><s3:UploadId>u2</s3:UploadId></s3:R>", "UploadId", true, "u2"},
      {"attributes", "<R a='1'><Key type=\"x\" b='&amp;'>k</Key></R>", "Key", true, "k"},
      {"blanks inside tags and between elements", "<R >\n  <Key\n\t>k</Key >\n</R\n>", "Key", true, "k"},
      {"blanks ahead of the declaration",
       " \r\n\t<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code></Error>", "Code", true,
       "InternalError"},
      {"text keeps its own blanks", "<R><Message>  two  words \n</Message></R>", "Message", true, "  two  words \n"},
      {"named entities", "<R><Key>&lt;&gt;&amp;&quot;&apos;</Key></R>", "Key", true, "<>&\"'"},
      {"an upper-case X makes no reference", "<R><Key>&#X41;</Key></R>", "Key", false, ""},
      {"decimal and hex references", "<R><Key>a&#38;b&#x4e2d;&#20013;</Key></R>", "Key", true,
       "a&b\xE4\xB8\xAD\xE4\xB8\xAD"},
      {"CDATA", "<R><Message><![CDATA[<not> & a tag]]></Message></R>", "Message", true, "<not> & a tag"},
      {"UTF-8 text", "<R><Key>\xE6\x96\x87\xE4\xBB\xB6.txt</Key></R>", "Key", true, "\xE6\x96\x87\xE4\xBB\xB6.txt"},
      {"at any depth", "<R><Error><Code>X</Code></Error></R>", "Code", true, "X"},
      {"the first of several", "<R><Key>1</Key><Key>2</Key></R>", "Key", true, "1"},
      {"descendants' text", "<R><Message>a<b>c</b>d</Message></R>", "Message", true, "acd"},
      {"an empty element", "<R><Key/></R>", "Key", true, ""},
      {"the root itself", "<UploadId>r</UploadId>", "UploadId", true, "r"},
      {"absent", "<R><Bucket>b</Bucket></R>", "UploadId", false, ""},
      {"names compare whole", "<R><UploadIdX>1</UploadIdX><uploadid>2</uploadid></R>", "UploadId", false, ""},
      {"text is no element", "<R><Key>&lt;UploadId&gt;x&lt;/UploadId&gt;</Key></R>", "UploadId", false, ""},
      {"CDATA is no element", "<R><![CDATA[<UploadId>x</UploadId>]]></R>", "UploadId", false, ""},
      {"nothing after the root is read", "<R><A/></R><Key>k</Key>", "Key", false, ""},
      {"read up to the element only", "<R><Key>k</Key><broken></R>", "Key", true, "k"},
      // Malformed replies give nothing.
      {"mismatched tags", "<R><Key>k</R>", "Key", false, ""},
      {"truncated", "<R><Key>abc", "Key", false, ""},
      {"undefined entity", "<R><Key>a&nbsp;b</Key></R>", "Key", false, ""},
      {"bare ampersand", "<R><Key>a & b</Key></R>", "Key", false, ""},
      {"entity declaration", "<!DOCTYPE R [<!ENTITY x \"boom\">]><R><Key>&x;</Key></R>", "Key", false, ""},
      {"XML 1.1", "<?xml version=\"1.1\"?><R><Key>k</Key></R>", "Key", false, ""},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><Key>k</Key></R>", "Key", false, ""},
      {"unbound prefix", "<x:R><x:Key>k</x:Key></x:R>", "Key", false, ""},
      {"empty", "", "Key", false, ""},
      {"blanks only", " \n ", "Key", false, ""},
      {"not XML", "502 Bad Gateway", "Key", false, ""},
  };
  for (const TextCase& c : cases) {
    // A marker that no row expects as text. It shows both that a hit overwrites the output and
    // that a miss leaves it alone, so callers may keep a default in the variable they pass.
    std::string text = "<untouched>";
    const bool found = XmlText(c.xml, c.tag, &text);
    EXPECT_EQ(found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(text, c.text) << c.name;
    } else {
      EXPECT_EQ(text, "<untouched>") << c.name;
    }
  }
}

TEST(XmlReplies, ErrorElements) {
  struct Case {
    const char* name;
    std::string xml;
    // True as soon as the start tag has been read, whether or not the element is ever closed.
    bool error;
  };
  // Presence is looser than text: <Error><Code>Inter is cut short yet counts as an error, because
  // the start tag was seen. Order still matters, though: in <R><a></b><Error/></R> the wrong end
  // tag stops the reading before Error is reached, so the answer is false. The batch row matters
  // because an Error may sit beside Deleted entries, below the root.
  const std::vector<Case> cases = {
      {"root", "<Error><Code>X</Code></Error>", true},
      {"in a namespace", "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>X</Code></Error>", true},
      {"after blanks, with a declaration",
       "\n  \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code></Error>", true},
      {"inside a batch result",
       "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Deleted><Key>a</Key></Deleted>"
       "<Error><Key>b</Key><Code>AccessDenied</Code></Error></DeleteResult>",
       true},
      {"truncated after it began", "<Error><Code>Inter", true},
      {"success", "<CompleteMultipartUploadResult><Key>Error</Key><ETag>\"e\"</ETag></CompleteMultipartUploadResult>",
       false},
      {"a clean batch", "<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>", false},
      {"escaped in text", "<R><Key>&lt;Error&gt;</Key></R>", false},
      {"in CDATA", "<R><Key><![CDATA[<Error>]]></Key></R>", false},
      {"ErrorX", "<R><ErrorX/></R>", false},
      {"after something malformed", "<R><a></b><Error/></R>", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlHasElement(c.xml, "Error"), c.error) << c.name;
}

TEST(XmlReplies, InitiateAndErrorTextsDecode) {
  oss::MultipartHandle h;
  std::string err;
  // An assertion rather than an expectation, since the checks below read the handle that this call
  // fills.
  ASSERT_TRUE(oss::ParseInitiateResult(
      "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult xmlns=\"urn:oss\">\n"
      "  <Bucket>karuv-test</Bucket>\n  <Key>a&#38;b &#x4e2d;.txt</Key>\n"
      "  <UploadId type=\"multipart\">0004B98</UploadId>\n</InitiateMultipartUploadResult>\n",
      &h, &err))
      << err;
  EXPECT_EQ(h.bucket, "karuv-test");
  // Both references are decoded on the way: &#38; becomes an ampersand and &#x4e2d; becomes the
  // three UTF-8 bytes E4 B8 AD.
  EXPECT_EQ(h.key, "a&b \xE4\xB8\xAD.txt");
  EXPECT_EQ(h.upload_id, "0004B98");
  // The UploadId element is present here but holds nothing, and the reply must still be refused:
  // finding the element is not enough to go on with an upload.
  EXPECT_FALSE(
      oss::ParseInitiateResult("<InitiateMultipartUploadResult><UploadId></UploadId>"
                               "</InitiateMultipartUploadResult>",
                               &h, &err));
  const std::string text = oss::ErrorText(
      403,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error xmlns=\"urn:oss\">\n  <Code>AccessDenied</Code>\n"
      "  <Message>Key &#x27;a&amp;b&#x27; &lt;denied&gt;</Message>\n  <RequestId>5C3D9</RequestId>\n</Error>");
  EXPECT_NE(text.find("AccessDenied"), std::string::npos) << text;
  // The message mixes numeric and named references, so &#x27;a&amp;b&#x27; has to come out as
  // 'a&b'. Only fragments are searched for, which leaves the wording around them free to change.
  EXPECT_NE(text.find("Key 'a&b' <denied>"), std::string::npos) << text;
  EXPECT_NE(text.find("RequestId=5C3D9"), std::string::npos) << text;
}

}  // namespace
}  // namespace karuv::storage::xml_service
