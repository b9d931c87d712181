// Files of one folder served by their path relative to it (the browser application's scripts,
// styles and images). Only regular files inside the folder are ever answered.
#pragma once

#include "common/http/message.hpp"
#include "common/http/router.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::http {

class StaticFolder {
public:
    explicit StaticFolder(std::filesystem::path folder);

    // Answers the file at `relative_path` ("/"-separated, as taken from the URL). A path that
    // is empty or absolute, has an empty, "." or ".." part, a backslash or a NUL, leads outside
    // the folder (symbolic links included) or names no regular file throws HttpError 404.
    void serve(std::string_view relative_path, Response& response) const;

    // A handler for a route such as "/static/<path:file>", reading the placeholder `parameter`.
    Handler handler(std::string parameter) const;

    // "text/css; charset=utf-8" for "site.css"; "application/octet-stream" when unknown.
    static std::string content_type_for(const std::filesystem::path& file_name);

private:
    std::filesystem::path folder_;
};

} // namespace qel::http
