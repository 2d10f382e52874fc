/*
 * Reads the XML bodies of PROPFIND, PROPPATCH and LOCK into plain structs and writes the lock
 * answer. Each reader turns the whole body into a tree of elements, walks it and fills a local
 * result, which moves to `out` only on success, so a refused body leaves the caller's struct
 * untouched. Property values and the lock owner are cut raw from the body by the byte offsets kept
 * in the tree, so the same buffer must serve for parsing and cutting.
 */
#include "webdav/xml.h"

#include <memory>
#include <utility>

#include "core/text.h"
#include "core/xml_reader.h"

namespace karuv::webdav {

namespace {

constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";

struct Elem {
  XmlName name;
  std::string lang;
  bool has_lang = false;
  bool has_text = false;  // character data directly inside
  std::vector<std::unique_ptr<Elem>> children;
  // Byte offsets into the parsed body, the end exclusive: a root whose start tag takes 3 bytes and
  // holds two characters has 3 and 5.
  size_t inner_begin = 0;
  size_t inner_end = 0;
};

// The body's root element as a tree.
class TreeReader : public core::XmlReader {
 public:
  std::unique_ptr<Elem> root;

 private:
  void OnStart(const XmlName& name, const XML_Char** attrs) override {
    auto e = std::make_unique<Elem>();
    e->name = name;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      XmlName a = SplitName(attrs[i]);
      if (a.space == kXmlNs && a.local == "lang") {
        e->lang = attrs[i + 1];
        e->has_lang = true;
      }
    }
    e->inner_begin = EventEnd();
    // Taken before the move; the element stays at this address while its parent's vector of owners
    // grows, so the stack may hold plain pointers.
    Elem* raw = e.get();
    if (stack_.empty()) {
      root = std::move(e);
    } else {
      stack_.back()->children.push_back(std::move(e));
    }
    stack_.push_back(raw);
  }

  void OnEnd() override {
    Elem* e = stack_.back();
    // The clamp below keeps the end from falling before the beginning; the unsigned difference
    // would otherwise wrap and the cut would run to the end of the body.
    const size_t at = EventBegin();
    // An empty-element tag ends where it began.
    e->inner_end = at < e->inner_begin ? e->inner_begin : at;
    stack_.pop_back();
  }

  void OnText(std::string_view) override {
    if (!stack_.empty()) stack_.back()->has_text = true;
  }

  std::vector<Elem*> stack_;
};

// The first element of `body` as a tree; false for malformed XML or no
// element at all.
bool ParseRoot(std::string_view body, std::unique_ptr<Elem>* out) {
  TreeReader reader;
  if (!reader.Read(body) || reader.root == nullptr) return false;
  *out = std::move(reader.root);
  return true;
}

bool IsDav(const Elem& e, std::string_view local) { return e.name.space == kDavNs && e.name.local == local; }

// The names of a prop or include element: each child empty, at least one.
bool ReadNames(const Elem& e, std::vector<XmlName>* out) {
  // On false `out` may already hold some names; the caller drops its whole result then.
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
  // No body at all asks for all properties; a body that is present must parse.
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
  // ReadNames refuses an element without children, so a non-empty list means that a prop element
  // was read.
  const bool has_prop = !pf.prop.empty();
  // Exactly one of allprop, propname and prop must be asked for, and include goes only with
  // allprop. Unknown children were passed over, so a body with nothing else ends in 400 too.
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
        // An element's own xml:lang wins even when it is empty, which is why has_lang is kept
        // apart from the text; else that of the enclosing prop counts.
        p.lang = c->has_lang ? c->lang : prop->lang;
        p.inner_xml = std::string(body.substr(c->inner_begin, c->inner_end - c->inner_begin));
        // A property to remove is only named: even a single blank inside it is refused.
        if (pp.remove && !p.inner_xml.empty()) return 400;
        pp.props.push_back(std::move(p));
      }
    }
    // Instructions keep the order of the body, one entry for each set or remove.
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
  // Elements are matched by local name alone here, whatever their namespace.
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
  // The flags gather over all children, so naming both exclusive and shared also ends here: only
  // an exclusive write lock is granted.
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
    // U+FFFD may be a real character of the text or the mark of undecodable bytes; only the real
    // one is spelled EF BF BD. Without this test the broken bytes would be copied out as they
    // stand.
    const bool bad = r == 0xFFFD && !(n == 3 && text.substr(0, 3) == "\xEF\xBF\xBD");
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default: {
        // Tab, LF and CR have their own cases above, so the control characters that get here are
        // all outside XML.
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
  // A text with a tab or line break but none of these five comes back unchanged, while one of them
  // makes EscapeXml escape the tab as well.
  if (text.find_first_of("\"&'<>") == std::string_view::npos) return std::string(text);
  return EscapeXml(text);
}

// The D prefix is used but not declared here, so the caller must place the element where it is
// bound to DAV:, as LockInfoBody does. The owner goes in unescaped because it is XML already;
// token and root are plain text and are escaped if needed.
std::string ActiveLockXml(const std::string& token, const LockDetails& details, std::string_view root) {
  // Any negative duration means no end; a count of 3600 gives Second-3600, and zero gives
  // Second-0.
  std::string timeout =
      details.duration < Duration::zero() ? "Infinite" : "Second-" + std::to_string(details.duration.count());
  std::string b = "<D:activelock>\n";
  b += "\t<D:locktype><D:write/></D:locktype>\n";
  b += "\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  b += "\t<D:depth>" + std::string(details.zero_depth ? "0" : "infinity") + "</D:depth>\n";
  b += "\t<D:owner>" + details.owner_xml + "</D:owner>\n";
  b += "\t<D:timeout>" + timeout + "</D:timeout>\n";
  b += "\t<D:locktoken><D:href>" + EscapeIfMarkup(token) + "</D:href></D:locktoken>\n";
  b += "\t<D:lockroot><D:href>" + EscapeIfMarkup(root) + "</D:href></D:lockroot>\n";
  b += "</D:activelock>";
  return b;
}

std::string LockInfoBody(const std::string& token, const LockDetails& details, std::string_view root) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
         ActiveLockXml(token, details, root) + "</D:lockdiscovery></D:prop>";
}

}  // namespace karuv::webdav
