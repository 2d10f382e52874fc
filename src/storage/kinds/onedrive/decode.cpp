/*
 * Turns a JSON reply into typed values through chained getters that write to outputs the caller
 * owns. Parse builds the tree that the top decoder keeps alive; Obj, Arr and Each hand their
 * callbacks short-lived decoders that point into that tree and share its error string. The first
 * mismatch is kept and later ones are dropped, so a chain can run to its end and be checked once
 * with ok(). A decoder that has parsed nothing finds no keys and reports no error.
 */
#include "storage/kinds/onedrive/decode.h"

#include <cmath>

#include "core/json.h"
#include "core/text.h"

namespace karuv::storage::onedrive {

namespace json = boost::json;

// Signed, unsigned and floating values all end in the default branch, since JSON itself knows a
// single number type.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

bool Decoder::Parse(std::string_view body, std::string_view record) {
  record_ = std::string(record);
  root_ = std::make_shared<json::value>();
  std::string err;
  if (!core::JsonDecode(body, root_.get(), &err)) {
    *error_ = err.empty() ? "invalid JSON" : err;
    return false;
  }
  if (!root_->is_object()) {
    *error_ = "json: cannot unmarshal " + std::string(KindName(*root_)) + " into " + record_;
    return false;
  }
  // Points into *root_, so the tree has to outlive this pointer and those of the nested decoders.
  obj_ = &root_->as_object();
  return true;
}

// Absent and null both become nullptr here, which is how the getters leave their outputs untouched
// in either case.
const json::value* Decoder::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const json::value* v = obj_->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// For record "item", key "size" and a text value, I64 yields "json: cannot unmarshal string into
// field item.size of type int64".
void Decoder::Fail(std::string_view key, const json::value& got, std::string_view want) {
  if (!error_->empty()) return;
  *error_ = "json: cannot unmarshal " + std::string(KindName(got)) + " into field " + record_ + "." + std::string(key) +
            " of type " + std::string(want);
}

Decoder& Decoder::Str(std::string_view key, std::string* out) {
  if (const json::value* v = Find(key)) {
    if (v->is_string()) {
      *out = std::string(v->as_string());
    } else {
      Fail(key, *v, "string");
    }
  }
  return *this;
}

// Whole-valued doubles pass, so 3.0 gives 3 while 3.5 fails. The 9e18 bound stays below the int64
// maximum of about 9.22e18, because casting a double outside the range is undefined.
Decoder& Decoder::I64(std::string_view key, int64_t* out, bool text_ok) {
  const json::value* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_int64()) {
    *out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->as_uint64());
  } else if (v->is_double() && std::trunc(v->as_double()) == v->as_double() && std::abs(v->as_double()) < 9e18) {
    *out = static_cast<int64_t>(v->as_double());
  } else if (text_ok && v->is_string() && core::ParseInt(v->as_string())) {
    *out = *core::ParseInt(v->as_string());
  } else {
    Fail(key, *v, "int64");
  }
  return *this;
}

// Boost.JSON's parser stores an integer that fits as int64, so ordinary sizes take the second
// branch. The 1.8e19 bound stays under 2^64, about 1.845e19.
Decoder& Decoder::U64(std::string_view key, uint64_t* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_uint64()) {
    *out = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    *out = static_cast<uint64_t>(v->as_int64());
  } else if (v->is_double() && v->as_double() >= 0 && std::trunc(v->as_double()) == v->as_double() &&
             v->as_double() < 1.8e19) {
    *out = static_cast<uint64_t>(v->as_double());
  } else {
    Fail(key, *v, "uint64");
  }
  return *this;
}

Decoder& Decoder::StrList(std::string_view key, std::vector<std::string>* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    Fail(key, *v, "[]string");
    return *this;
  }
  // Collected aside so that a bad element leaves *out as it was. A null element becomes an empty
  // string, which keeps the later positions aligned.
  std::vector<std::string> list;
  for (const json::value& e : v->as_array()) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.as_string());
    } else {
      Fail(key, e, "string");
      return *this;
    }
  }
  *out = std::move(list);
  return *this;
}

bool Decoder::Obj(std::string_view key, const std::function<void(Decoder&)>& fn) {
  const json::value* v = Find(key);
  if (v == nullptr) return false;
  if (!v->is_object()) {
    Fail(key, *v, "object");
    return false;
  }
  // Borrows the parent's tree without owning it, so fn must not keep the decoder. The record name
  // grows into a path, such as "item" to "item.file".
  Decoder sub(&v->as_object(), error_, record_ + "." + std::string(key));
  fn(sub);
  return true;
}

Decoder& Decoder::Arr(std::string_view key, const std::function<void(Decoder&)>& fn) {
  const json::value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    Fail(key, *v, "array");
    return *this;
  }
  // Elements ahead of a bad one have already gone to fn when the loop stops, so results gathered
  // there can be partial.
  for (const json::value& e : v->as_array()) {
    if (e.is_null()) continue;
    if (!e.is_object()) {
      Fail(key, e, "object");
      return *this;
    }
    Decoder sub(&e.as_object(), error_, record_ + "." + std::string(key));
    fn(sub);
  }
  return *this;
}

Decoder& Decoder::Each(const std::function<void(std::string_view, Decoder&)>& fn) {
  if (obj_ == nullptr) return *this;
  for (const auto& kv : *obj_) {
    // Unlike in Arr, a member of another type is passed over without an error.
    if (!kv.value().is_object()) continue;
    Decoder sub(&kv.value().as_object(), error_, record_ + "." + std::string(kv.key()));
    fn(kv.key(), sub);
  }
  return *this;
}

}  // namespace karuv::storage::onedrive
