// XML from outside (WebDAV bodies, cloud services' replies) read with expat
// in namespace mode under the settings every such reader keeps: UTF-8 and
// XML 1.0 only, no entity declarations (so only the five predefined
// entities and character references expand), and nothing read after the
// end of the root element.
#pragma once

#include <expat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace karuv::core {

struct XmlName {
  std::string space;  // the namespace name, "" for none
  std::string local;
  bool operator==(const XmlName&) const = default;
};

// A reader: Read() calls the handlers in document order.
class XmlReader {
 public:
  XmlReader() = default;
  virtual ~XmlReader() = default;
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // True once the root element has ended, or when a handler stopped the
  // reading with Finish(); false for malformed XML, a refusal of the rules
  // above, or no element at all.
  bool Read(std::string_view body);

 protected:
  // `attrs` as expat gives them: names and values in turn, null-ended; a
  // name in a namespace is SplitName's input.
  virtual void OnStart(const XmlName& name, const XML_Char** attrs) = 0;
  virtual void OnEnd() {}
  // Character data, CDATA sections included, references decoded; one run
  // of text may come in several calls.
  virtual void OnText(std::string_view text) {}

  // Ends the reading at once; Read() answers true.
  void Finish();
  // The byte offset in the body where the current event's text begins, and
  // where it ends.
  size_t EventBegin() const;
  size_t EventEnd() const;

  static XmlName SplitName(const XML_Char* name);

 private:
  static void Start(void* self, const XML_Char* name, const XML_Char** attrs);
  static void End(void* self, const XML_Char* name);
  static void Text(void* self, const XML_Char* text, int len);
  static void XmlDecl(void* self, const XML_Char* version, const XML_Char* encoding, int standalone);
  static void EntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*);
  static void SkippedEntity(void* self, const XML_Char*, int);
  void Refuse();

  XML_Parser parser_ = nullptr;
  size_t depth_ = 0;
  bool finished_ = false;
  bool refused_ = false;
};

}  // namespace karuv::core
