// The end every sign-in shares, the registration's too (it signs the new
// account in): the token, the user and their drives, the sign-in counted,
// and the reply the front-end keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/request.h"

namespace karuv::accounts {

struct SignIn {
  int64_t uid = 0;
  std::string key;          // the token key (passwordkey)
  int64_t issued_at = 0;    // the token's issue time
  int64_t now = 0;          // the sign-in time recorded
  bool with_aria2 = false;  // the reply says whether the user may download offline ("canaria2")
  // Runs once the sign-in is counted; what it writes does not stop the
  // sign-in either.
  std::function<void(std::string* err)> counted;
};

// {"status":1,"msg":"获取成功","data":user,"token","expire","drivelist",
// "domainurl","domaintitle","version"[,"canaria2"]}; {"code":-1,...} when
// no token can be made, "获取用户信息失败" or "获取存储空间失败" when the
// user or their drives can't be read.
http::Reply SignedIn(const http::Request& req, const SignIn& s);

}  // namespace karuv::accounts
