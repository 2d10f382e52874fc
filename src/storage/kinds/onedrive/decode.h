// Reading the records of Graph and identity-platform replies: absent keys and
// null keep the field's value, a value of another JSON type is an error.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::storage::onedrive {

std::string_view KindName(const boost::json::value& v);

class Decoder {
 public:
  Decoder() : error_(std::make_shared<std::string>()) {}
  // The body must be a JSON object; `record` names it in the error.
  bool Parse(std::string_view body, std::string_view record);

  Decoder& Str(std::string_view key, std::string* out);
  // `text_ok` also takes a decimal text.
  Decoder& I64(std::string_view key, int64_t* out, bool text_ok = false);
  Decoder& U64(std::string_view key, uint64_t* out);
  Decoder& StrList(std::string_view key, std::vector<std::string>* out);
  // Calls `fn` with the nested object; true when the key holds an object.
  bool Obj(std::string_view key, const std::function<void(Decoder&)>& fn);
  // Calls `fn` for every element of the array under `key` (each an object).
  Decoder& Arr(std::string_view key, const std::function<void(Decoder&)>& fn);
  // Calls `fn` for every member of this object whose value is an object.
  Decoder& Each(const std::function<void(std::string_view, Decoder&)>& fn);

  bool ok() const { return error_->empty(); }
  const std::string& error() const { return *error_; }

 private:
  Decoder(const boost::json::object* obj, std::shared_ptr<std::string> err, std::string record)
      : obj_(obj), error_(std::move(err)), record_(std::move(record)) {}
  const boost::json::value* Find(std::string_view key) const;
  void Fail(std::string_view key, const boost::json::value& got, std::string_view want);

  std::shared_ptr<boost::json::value> root_;
  const boost::json::object* obj_ = nullptr;
  std::shared_ptr<std::string> error_;
  std::string record_;
};

}  // namespace karuv::storage::onedrive
