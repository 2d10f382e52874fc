#include "webdav/xml.h"

#include <expat.h>

#include <memory>
#include <utility>

#include "core/text.h"

namespace karuv::webdav {

namespace {

// Namespace names and local names are joined by this byte, which XML 1.0
// text can never hold.
constexpr char kNsSep = '\x01';
constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";

struct Elem {
  XmlName name;
  std::string lang;
  bool has_lang = false;
  bool has_text = false;  // character data directly inside
  std::vector<std::unique_ptr<Elem>> children;
  size_t inner_begin = 0;
  size_t inner_end = 0;
};

XmlName SplitName(const XML_Char* n) {
  std::string_view s(n);
  size_t sep = s.find(kNsSep);
  if (sep == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

struct Parse {
  XML_Parser parser = nullptr;
  std::unique_ptr<Elem> root;
  std::vector<Elem*> stack;
  bool root_done = false;
  bool refused = false;

  void Refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<Parse*>(ud);
  auto e = std::make_unique<Elem>();
  e->name = SplitName(name);
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    XmlName a = SplitName(attrs[i]);
    if (a.space == kXmlNs && a.local == "lang") {
      e->lang = attrs[i + 1];
      e->has_lang = true;
    }
  }
  const XML_Index at = XML_GetCurrentByteIndex(p->parser);
  e->inner_begin = static_cast<size_t>(at + XML_GetCurrentByteCount(p->parser));
  Elem* raw = e.get();
  if (p->stack.empty()) {
    p->root = std::move(e);
  } else {
    p->stack.back()->children.push_back(std::move(e));
  }
  p->stack.push_back(raw);
}

void OnEnd(void* ud, const XML_Char*) {
  auto* p = static_cast<Parse*>(ud);
  Elem* e = p->stack.back();
  const auto at = static_cast<size_t>(XML_GetCurrentByteIndex(p->parser));
  // An empty-element tag ends where it began.
  e->inner_end = at < e->inner_begin ? e->inner_begin : at;
  p->stack.pop_back();
  if (p->stack.empty()) {
    p->root_done = true;
    XML_StopParser(p->parser, XML_FALSE);
  }
}

void OnText(void* ud, const XML_Char*, int len) {
  auto* p = static_cast<Parse*>(ud);
  if (!p->stack.empty() && len > 0) p->stack.back()->has_text = true;
}

void OnXmlDecl(void* ud, const XML_Char* version, const XML_Char* encoding, int) {
  auto* p = static_cast<Parse*>(ud);
  std::string_view enc = encoding ? encoding : "utf-8";
  if (version == nullptr || std::string_view(version) != "1.0" || (enc != "utf-8" && enc != "UTF-8")) {
    p->Refuse();
  }
}

void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
  static_cast<Parse*>(ud)->Refuse();
}

void OnSkippedEntity(void* ud, const XML_Char*, int) { static_cast<Parse*>(ud)->Refuse(); }

// The first element of `body` as a tree; false for malformed XML or no
// element at all.
bool ParseRoot(std::string_view body, std::unique_ptr<Elem>* out) {
  Parse p;
  p.parser = XML_ParserCreateNS("UTF-8", kNsSep);
  if (p.parser == nullptr) return false;
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.parser, OnText);
  XML_SetXmlDeclHandler(p.parser, OnXmlDecl);
  XML_SetEntityDeclHandler(p.parser, OnEntityDecl);
  XML_SetSkippedEntityHandler(p.parser, OnSkippedEntity);
  XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status st = XML_Parse(p.parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  const bool ok = !p.refused && (p.root_done || st == XML_STATUS_OK) && p.root != nullptr && p.root_done;
  XML_ParserFree(p.parser);
  if (ok) *out = std::move(p.root);
  return ok;
}

bool IsDav(const Elem& e, std::string_view local) { return e.name.space == kDavNs && e.name.local == local; }

// The names of a prop or include element: each child empty, at least one.
bool ReadNames(const Elem& e, std::vector<XmlName>* out) {
  if (e.children.empty()) return false;
  for (const auto& c : e.children) {
    if (c->has_text || !c->children.empty()) return false;
    out->push_back(c->name);
  }
  return true;
}

}  // namespace

int ReadPropfind(std::string_view body, Propfind* out) {
  Propfind pf;
  if (body.empty()) {
    pf.allprop = true;
    *out = std::move(pf);
    return 0;
  }
  std::unique_ptr<Elem> root;
  if (!ParseRoot(body, &root) || !IsDav(*root, "propfind")) return 400;
  for (const auto& c : root->children) {
    if (IsDav(*c, "allprop")) {
      pf.allprop = true;
    } else if (IsDav(*c, "propname")) {
      pf.propname = true;
    } else if (IsDav(*c, "prop")) {
      if (!ReadNames(*c, &pf.prop)) return 400;
    } else if (IsDav(*c, "include")) {
      if (!ReadNames(*c, &pf.include)) return 400;
    }
  }
  const bool has_prop = !pf.prop.empty();
  if (!pf.include.empty() && !pf.allprop) return 400;
  if (pf.allprop && (has_prop || pf.propname)) return 400;
  if (has_prop && pf.propname) return 400;
  if (!pf.allprop && !pf.propname && !has_prop) return 400;
  *out = std::move(pf);
  return 0;
}

int ReadProppatch(std::string_view body, std::vector<Proppatch>* out) {
  std::unique_ptr<Elem> root;
  if (!ParseRoot(body, &root) || !IsDav(*root, "propertyupdate")) return 400;
  std::vector<Proppatch> patches;
  for (const auto& instr : root->children) {
    Proppatch pp;
    if (IsDav(*instr, "set")) {
      pp.remove = false;
    } else if (IsDav(*instr, "remove")) {
      pp.remove = true;
    } else {
      return 400;
    }
    for (const auto& prop : instr->children) {
      if (!IsDav(*prop, "prop")) continue;
      if (prop->children.empty()) return 400;
      for (const auto& c : prop->children) {
        Property p;
        p.name = c->name;
        p.lang = c->has_lang ? c->lang : prop->lang;
        p.inner_xml = std::string(body.substr(c->inner_begin, c->inner_end - c->inner_begin));
        if (pp.remove && !p.inner_xml.empty()) return 400;
        pp.props.push_back(std::move(p));
      }
    }
    patches.push_back(std::move(pp));
  }
  *out = std::move(patches);
  return 0;
}

int ReadLockInfo(std::string_view body, LockInfo* out) {
  LockInfo li;
  if (body.empty()) {
    *out = std::move(li);
    return 0;
  }
  std::unique_ptr<Elem> root;
  if (!ParseRoot(body, &root) || root->name.local != "lockinfo") return 400;
  li.any = true;
  bool owner_seen = false;
  for (const auto& c : root->children) {
    const std::string& n = c->name.local;
    if (n == "lockscope" || n == "locktype") {
      for (const auto& g : c->children) {
        if (n == "lockscope" && g->name.local == "exclusive") li.exclusive = true;
        if (n == "lockscope" && g->name.local == "shared") li.shared = true;
        if (n == "locktype" && g->name.local == "write") li.write = true;
      }
    } else if (n == "owner" && !owner_seen) {
      owner_seen = true;
      li.owner = std::string(body.substr(c->inner_begin, c->inner_end - c->inner_begin));
    }
  }
  if (!li.exclusive || li.shared || !li.write) return 501;
  *out = std::move(li);
  return 0;
}

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t r = 0;
    size_t n = core::DecodeUtf8(text, &r);
    const bool bad = r == 0xFFFD && !(n == 3 && text.substr(0, 3) == "\xEF\xBF\xBD");
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        const bool in_range = r >= 0x20 && !(r >= 0xD800 && r <= 0xDFFF) && r != 0xFFFE && r != 0xFFFF;
        if (bad || !in_range) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(0, n));
        }
      }
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string EscapeIfMarkup(std::string_view text) {
  if (text.find_first_of("\"&'<>") == std::string_view::npos) return std::string(text);
  return EscapeXml(text);
}

std::string LockInfoBody(const std::string& token, const LockDetails& details, std::string_view root) {
  std::string timeout = details.duration < Duration::zero()
                            ? "Infinite"
                            : "Second-" + std::to_string(details.duration.count());
  std::string b;
  b += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  b += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n";
  b += "\t<D:locktype><D:write/></D:locktype>\n";
  b += "\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  b += "\t<D:depth>" + std::string(details.zero_depth ? "0" : "infinity") + "</D:depth>\n";
  b += "\t<D:owner>" + details.owner_xml + "</D:owner>\n";
  b += "\t<D:timeout>" + timeout + "</D:timeout>\n";
  b += "\t<D:locktoken><D:href>" + EscapeIfMarkup(token) + "</D:href></D:locktoken>\n";
  b += "\t<D:lockroot><D:href>" + EscapeIfMarkup(root) + "</D:href></D:lockroot>\n";
  b += "</D:activelock></D:lockdiscovery></D:prop>";
  return b;
}

}  // namespace karuv::webdav
