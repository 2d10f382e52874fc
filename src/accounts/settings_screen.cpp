// The settings screen of the console: the site settings as the browser may
// see them, and their save.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/handlers.h"
#include "auth/client.h"
#include "core/json.h"
#include "core/settings.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

// Secrets and keys of the start-up that never reach the browser.
constexpr std::string_view kBlanked[] = {"passwordkey", "port", "auth_admin_user", "smtppass", "aria2_token"};

// Keys the save takes from the body; an absent key is stored as "".
constexpr std::string_view kFromBody[] = {
    "reguser",          "domain_title", "domain_keywords", "domain_description", "domain_icp", "timecycle",
    "smtphost",         "smtpport",     "smtpuser",        "smtpname",           "smtpemail",  "office_view_url",
    "office_view_type", "aria2_rpcurl", "aria2_tmp_dir",   "aria2_interval",
};

// Keys the save takes from the body only when the body has them, so that a
// screen that does not know them keeps the stored value.
constexpr std::string_view kWhenGiven[] = {auth::kTrustedProxiesKey};

// Secrets the screen shows blank: a blank or absent value keeps the stored one.
constexpr std::string_view kKeptWhenBlank[] = {"smtppass", "aria2_token"};

// A copy with the keys in bytewise order (the settings are a map).
json::object Sorted(const json::object& in) {
  std::vector<const json::key_value_pair*> kv;
  kv.reserve(in.size());
  for (const auto& p : in) kv.push_back(&p);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(kv.size());
  for (const auto* p : kv) out.emplace(p->key(), p->value());
  return out;
}

// The text under `key`; "" when absent or null.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* found = o.if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

}  // namespace

http::Reply GetSettingsHandler(http::Request&) {
  json::object all;
  std::string err;
  if (!core::GetAllSettings(&all, &err)) return http::Msg(-1, "获取设置失败");
  for (std::string_view key : kBlanked) all[key] = "";
  json::object o;
  o["data"] = Sorted(all);
  o["msg"] = "获取成功";
  o["status"] = 1;
  return http::JsonReply(o);
}

http::Reply SaveSettingsHandler(http::Request& req) {
  json::object in;
  if (!http::BindBody(req, http::BodyForm::kTexts, &in)) return http::Msg(-1, "参数错误", 400);
  auto text_of = [&](std::string_view key) { return TextOf(in, key); };

  std::string err;
  json::object all;
  if (!core::GetAllSettings(&all, &err)) return http::Msg(-1, "获取设置失败");
  for (std::string_view key : kFromBody) all[key] = text_of(key);
  for (std::string_view key : kKeptWhenBlank) {
    std::string value = text_of(key);
    if (!value.empty()) all[key] = std::move(value);
  }
  for (std::string_view key : kWhenGiven) {
    if (in.contains(key)) all[key] = text_of(key);
  }
  const std::string proxies = TextOf(all, auth::kTrustedProxiesKey);
  std::string bad;
  if (!auth::TrustedProxiesValid(proxies, &bad)) return http::Msg(-1, "可信代理地址格式错误：" + bad);
  all["aria2_options"] = "{}";
  all["aria2_timeout"] = "5";
  if (!core::SetSettings(core::JsonEncodeSorted(all), &err)) return http::Msg(-1, "保存失败");
  auth::ApplyTrustedProxies(proxies, nullptr);
  return http::Msg(1, "保存成功");
}

}  // namespace karuv::accounts
