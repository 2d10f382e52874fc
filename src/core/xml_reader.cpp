/*
 * Runs expat over one complete body and hands its events to a subclass. The static callbacks get
 * the object back from the user data and call OnStart, OnEnd and OnText, or refuse the document.
 * Finish and Refuse each set a flag and stop the parser; the first one stands and decides what
 * Read answers.
 */
#include "core/xml_reader.h"

#include <climits>

namespace karuv::core {

namespace {

// Namespace names and local names are joined by this byte, which XML 1.0
// text can never hold.
constexpr XML_Char kNsSep = '\x01';

}  // namespace

// "DAV:", the separator and "href" become {"DAV:", "href"}.
XmlName XmlReader::SplitName(const XML_Char* n) {
  std::string_view s(n);
  const size_t sep = s.find(kNsSep);
  if (sep == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

void XmlReader::Start(void* self, const XML_Char* name, const XML_Char** attrs) {
  auto* r = static_cast<XmlReader*>(self);
  ++r->depth_;
  r->OnStart(SplitName(name), attrs);
}

void XmlReader::End(void* self, const XML_Char*) {
  auto* r = static_cast<XmlReader*>(self);
  // OnEnd runs before the depth falls, so the root's own end is still handled before the stop.
  r->OnEnd();
  if (--r->depth_ == 0) r->Finish();
}

void XmlReader::Text(void* self, const XML_Char* text, int len) {
  if (len > 0) static_cast<XmlReader*>(self)->OnText(std::string_view(text, static_cast<size_t>(len)));
}

void XmlReader::XmlDecl(void* self, const XML_Char* version, const XML_Char* encoding, int) {
  std::string_view enc = encoding != nullptr ? encoding : "utf-8";
  // Read forces UTF-8 on the parser, which overrides the declaration; without this test, text
  // declared in another encoding would be read as UTF-8.
  if (version == nullptr || std::string_view(version) != "1.0" || (enc != "utf-8" && enc != "UTF-8")) {
    static_cast<XmlReader*>(self)->Refuse();
  }
}

void XmlReader::EntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
  static_cast<XmlReader*>(self)->Refuse();
}

void XmlReader::SkippedEntity(void* self, const XML_Char*, int) { static_cast<XmlReader*>(self)->Refuse(); }

void XmlReader::Finish() {
  // expat can still deliver an event after a stop, such as the end of an empty element, and that
  // must not change the outcome.
  if (finished_ || refused_) return;
  finished_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

void XmlReader::Refuse() {
  if (finished_ || refused_) return;
  refused_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

// Usable only inside a handler, as parser_ is null outside Read.
size_t XmlReader::EventBegin() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser_)); }

size_t XmlReader::EventEnd() const { return EventBegin() + static_cast<size_t>(XML_GetCurrentByteCount(parser_)); }

bool XmlReader::Read(std::string_view body) {
  if (body.size() > static_cast<size_t>(INT_MAX)) return false;
  parser_ = XML_ParserCreateNS("UTF-8", kNsSep);
  if (parser_ == nullptr) return false;
  depth_ = 0;
  finished_ = false;
  refused_ = false;
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, Start, End);
  XML_SetCharacterDataHandler(parser_, Text);
  XML_SetXmlDeclHandler(parser_, XmlDecl);
  XML_SetEntityDeclHandler(parser_, EntityDecl);
  XML_SetSkippedEntityHandler(parser_, SkippedEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  // The status is not used, because a stop by Finish is reported as an error too; the flags tell
  // the cases apart.
  XML_Parse(parser_, body.data(), static_cast<int>(body.size()), XML_TRUE);
  XML_ParserFree(parser_);
  parser_ = nullptr;
  return finished_ && !refused_;
}

}  // namespace karuv::core
