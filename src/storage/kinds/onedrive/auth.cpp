/*
 * Runs the OneDrive authorization-code consent from both ends. BeginConsent puts the policy id and
 * a random state into the global cache and hands out the consent address; OneDriveAuthCallback
 * must find that entry again, match its state, and only then trades the code for tokens. The
 * refresh token is saved before any SharePoint address is resolved. The cache key is fixed, so one
 * consent can be pending at a time, whichever policy it belongs to.
 */
#include "storage/kinds/onedrive/auth.h"

#include "core/cache_store.h"
#include "core/hash.h"
#include "core/random.h"
#include "db/database.h"
#include "storage/kinds/onedrive/client.h"

namespace karuv::storage::onedrive {

namespace {

constexpr size_t kStateLength = 32;

// A missing row and a database error both give false, so the callers answer them with the same
// message.
bool ReadPolicy(std::string_view id, Ploy* out) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), std::string("select ") + kPloyColumns + " from karuv_ploy where id=?");
    db::BindAll(st, {std::string(id)});
    if (!st.executeStep()) return false;
    *out = PloyFromRow(st);
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace

bool BeginConsent(std::string_view id, std::string* address, std::string* msg) {
  if (id.empty()) {
    *msg = "策略ID错误";
    return false;
  }
  Ploy policy;
  if (!ReadPolicy(id, &policy) || policy.name != "onedrive") {
    *msg = "获取策略错误";
    return false;
  }
  std::string err;
  std::shared_ptr<Client> client = NewClient(policy, &err);
  if (!client) {
    *msg = "无法初始化 OneDrive 客户端";
    return false;
  }
  std::string state = core::RandString(kStateLength);
  // Checked before the cache is touched: on failure an earlier pending consent and the cached
  // credential stay as they were.
  if (state.size() != kStateLength) {
    *msg = "设置缓存失败";
    return false;
  }
  core::GlobalStore().Set(kConsentKey, ConsentEntry{policy.id, state}, kConsentSeconds);
  core::GlobalStore().Delete(CredentialKey(policy.bucket));
  *address = client->OAuthURL({}, {"offline_access", "files.readwrite.all"}, state);
  return true;
}

bool QuerySharePointSiteID(Ploy* policy, std::string* err) {
  std::shared_ptr<Client> client = NewClient(*policy, err);
  if (!client) return false;
  std::string site_id;
  if (!client->GetSiteIDByURL({}, policy->oddriver, &site_id, err)) return false;
  // The lookup may have refreshed the credential; keep the newest refresh token.
  policy->accesskeyid = client->ploy().accesskeyid;
  policy->oddriver = "sites/" + site_id + "/drive";
  return StoreRefreshTokenAndDriver(*policy, err);
}

http::Reply OneDriveAuthCallback(http::Request& req) {
  const std::string code = req.Query("code");
  if (code.empty()) return http::Msg(-1, "获取code失败");
  auto entry = core::GlobalStore().Get<ConsentEntry>(kConsentKey);
  // An entry with an empty state is refused outright, since a request without a state parameter
  // would otherwise compare equal to it.
  if (!entry || entry->state.empty() || !core::ConstantTimeEqual(req.Query("state"), entry->state)) {
    return http::Msg(-1, "获取策略id失败");
  }
  Ploy policy;
  if (!ReadPolicy(std::to_string(entry->policy_id), &policy) || policy.name != "onedrive") {
    return http::Msg(-1, "获取策略错误");
  }
  std::string err;
  std::shared_ptr<Client> client = NewClient(policy, &err);
  if (!client) return http::Msg(-1, "无法初始化 OneDrive 客户端");
  Credential credential;
  if (!client->ObtainToken({}, {WithCode(code)}, &credential, &err)) {
    return http::Msg(-1, "AccessToken 获取失败");
  }
  policy.accesskeyid = credential.refresh_token;
  if (!StoreRefreshTokenAndDriver(policy, &err)) return http::Msg(-1, "AccessToken 更新失败");
  // A credential cached meanwhile may belong to the account authorised before.
  core::GlobalStore().Delete(CredentialKey(policy.bucket));
  // A driver containing "http" is still a site address. Once rewritten as "sites/<id>/drive" it no
  // longer matches, so later consents skip the lookup.
  if (policy.oddriver.find("http") != std::string::npos && !QuerySharePointSiteID(&policy, &err)) {
    return http::Msg(-1, "无法查询 SharePoint 站点 ID");
  }
  core::GlobalStore().Delete(kConsentKey);
  return http::Redirect(
      303, http::GetDomainURL(req) + "/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1",
      req.method);
}

}  // namespace karuv::storage::onedrive
