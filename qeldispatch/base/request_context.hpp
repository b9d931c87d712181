// The current HTTP request's user, as far as the data model needs it (audit stamps, table
// locks). Empty outside requests and when nobody is logged in.
#pragma once

#include <optional>
#include <string>

namespace qeldispatch {

struct RequestUser {
    long long id = 0;
    std::string username;
};

// The user of the request that the calling thread is serving, if any.
std::optional<RequestUser> current_user();

// Sets the calling thread's user for the lifetime of the scope (the HTTP layer opens one per
// request); scopes nest and restore what was there before.
class RequestUserScope {
public:
    explicit RequestUserScope(std::optional<RequestUser> user);
    ~RequestUserScope();
    RequestUserScope(const RequestUserScope&) = delete;
    RequestUserScope& operator=(const RequestUserScope&) = delete;

private:
    std::optional<RequestUser> previous_;
};

} // namespace qeldispatch
