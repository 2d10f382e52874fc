// Our own JSON writer (compact, escapes as browsers and the mobile app expect)
// and a binder for request bodies.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::core {

// Compact JSON. Object keys keep their insertion order (records are built in
// their declared order). Inside texts "<", ">", "&" become \u003c \u003e
// \u0026, U+2028/U+2029 are escaped, control characters use \n \r \t or
// \u00XX, and invalid UTF-8 becomes U+FFFD. Integers print exactly; doubles
// in their shortest round-trip form (exponent form below 1e-6 and from 1e21);
// NaN and infinities, which JSON cannot hold, are written as null.
std::string JsonEncode(const boost::json::value& v);
// The same with the keys of every object sorted bytewise (maps, the settings file).
std::string JsonEncodeSorted(const boost::json::value& v);
// Appends to `out` instead of returning.
void JsonEncodeTo(std::string& out, const boost::json::value& v, bool sort_keys);
// One text (quoted and escaped as above) or integer, for replies written
// straight as text without building a value first.
void JsonAppendText(std::string& out, std::string_view s);
void JsonAppendInt(std::string& out, int64_t v);

// Parses `text`; false with `err` set on a syntax error or a number beyond
// the range of a double. Invalid UTF-8 inside texts is kept as it is (the
// writer and the binder replace it).
bool JsonDecode(std::string_view text, boost::json::value* out, std::string* err);

// Binds fields out of a JSON object body. Keys match exactly first, then
// ignoring ASCII case; absent keys and null leave the target unchanged.
// A value of the wrong JSON type marks the binder failed (strict binding
// answers 400), the target is left unchanged and later fields still bind.
class JsonBinder {
 public:
  // False when the body is not a JSON object (syntax error or other type).
  bool Parse(std::string_view body);
  // Binds from an already parsed object (e.g. a nested record).
  explicit JsonBinder(const boost::json::object* obj = nullptr) : obj_(obj) {}
  // Copies and moves keep pointing at their own parsed body.
  JsonBinder(const JsonBinder& other);
  JsonBinder& operator=(const JsonBinder& other);
  JsonBinder(JsonBinder&& other) noexcept;
  JsonBinder& operator=(JsonBinder&& other) noexcept;

  JsonBinder& Text(std::string_view key, std::string* out);
  JsonBinder& Int(std::string_view key, int64_t* out);  // integral numbers only
  JsonBinder& Int(std::string_view key, int* out);
  JsonBinder& Bool(std::string_view key, bool* out);
  JsonBinder& Double(std::string_view key, double* out);
  JsonBinder& TextList(std::string_view key, std::vector<std::string>* out);
  // The raw value or nullptr.
  const boost::json::value* Find(std::string_view key) const;

  bool ok() const { return error_.empty() && obj_ != nullptr; }
  const std::string& error() const { return error_; }
  const boost::json::object* object() const { return obj_; }

 private:
  // Keeps the first failure: `got` names the JSON value found.
  void Fail(std::string_view key, std::string_view got, std::string_view want);
  boost::json::value parsed_;
  const boost::json::object* obj_ = nullptr;
  std::string error_;
};

}  // namespace karuv::core
