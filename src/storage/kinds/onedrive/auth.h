// The OneDrive consent: its start (called by the policy administration), the
// callback GET /api/callback/onedrive/auth and the SharePoint site lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "storage/records.h"

namespace karuv::storage::onedrive {

// Cache store entry of the consent in progress, 120 seconds.
inline constexpr const char* kConsentKey = "onedrive_oauth_policy";
inline constexpr int64_t kConsentSeconds = 120;

struct ConsentEntry {
  int64_t policy_id = 0;
  std::string state;
};

// Starts the consent of policy `id` (query text): reads the policy, draws a
// random state value, keeps both under kConsentKey (replacing an earlier
// consent), drops the application's cached credential and answers the consent
// address for "offline_access files.readwrite.all". On failure `msg` is the
// reply text: "策略ID错误", "获取策略错误", "无法初始化 OneDrive 客户端" or "设置缓存失败".
bool BeginConsent(std::string_view id, std::string* address, std::string* msg);

// GET /api/callback/onedrive/auth?code=..&state=..: exchanges the code, stores
// the refresh token, resolves a SharePoint site address and redirects (303)
// to "/setting/ploy"; failures are {"msg":..,"status":-1}.
http::Reply OneDriveAuthCallback(http::Request& req);

// Turns the SharePoint site address in `policy->oddriver` into
// "sites/<id>/drive" and saves the record.
bool QuerySharePointSiteID(Ploy* policy, std::string* err);

}  // namespace karuv::storage::onedrive
