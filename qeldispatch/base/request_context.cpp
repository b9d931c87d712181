#include "qeldispatch/base/request_context.hpp"

namespace qeldispatch {

namespace {
thread_local std::optional<RequestUser> thread_user;
}

std::optional<RequestUser> current_user() {
    return thread_user;
}

RequestUserScope::RequestUserScope(std::optional<RequestUser> user)
    : previous_(std::move(thread_user)) {
    thread_user = std::move(user);
}

RequestUserScope::~RequestUserScope() {
    thread_user = std::move(previous_);
}

} // namespace qeldispatch
