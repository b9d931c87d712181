/*
 * Serves files from one folder. serve first checks the path text, then resolves both the folder
 * and the file through symbolic links, and answers only for a regular file strictly inside the
 * resolved folder. Every refusal becomes the same HttpError 404, so a missing file, an outside
 * file and an unreadable file look alike to the client. The content type comes from the lowercased
 * extension through a fixed table. handler copies the StaticFolder into its closure, so the folder
 * is fixed when the route is made.
 */
#include "common/http/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace qel::http {

namespace {

[[noreturn]] void not_found() {
    throw HttpError(404, "The requested URL was not found on the server.");
}

// Splits on '/' and rejects any empty, "." or ".." part, so "a//b", "a/" and "./a" all fail. The
// two-character string_view is needed because a plain literal would end at the NUL.
bool is_plain_relative(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '/' ||
        relative_path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return false;
    }
    while (true) {
        const std::size_t slash = relative_path.find('/');
        const std::string_view part = relative_path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        relative_path.remove_prefix(slash + 1);
    }
}

} // namespace

StaticFolder::StaticFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string StaticFolder::content_type_for(const std::filesystem::path& file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TYPES = {{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".pdf", "application/pdf"},
    }};
    // Lowercasing lets "LOGO.PNG" match ".png"; a name with no extension gives "" and falls
    // through to the default.
    std::string extension = file_name.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char character) { return std::tolower(character); });
    for (const auto& [known, type] : TYPES) {
        if (known == extension) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

void StaticFolder::serve(std::string_view relative_path, Response& response) const {
    if (!is_plain_relative(relative_path)) {
        not_found();
    }
    // The parts are plain names, but a symbolic link may still lead elsewhere: compare the
    // resolved paths.
    std::error_code error;
    // The root is resolved as well, so the element-wise prefix comparison below sees both paths in
    // the same form, even when folder_ is relative or a link.
    const std::filesystem::path root = std::filesystem::canonical(folder_, error);
    if (error) {
        not_found();
    }
    const std::filesystem::path file =
        std::filesystem::canonical(root / std::filesystem::path(relative_path), error);
    // canonical fails for a missing file, so a nonexistent path also ends as 404.
    if (error || !std::filesystem::is_regular_file(file, error)) {
        not_found();
    }
    // Paths are compared by element, not by character, so "/srv/static2" does not count as inside
    // "/srv/static". A file_part at file.end() means the path is the folder itself.
    const auto [root_end, file_part] =
        std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (root_end != root.end() || file_part == file.end()) {
        not_found();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        not_found();
    }
    std::ostringstream content;
    // Reads the whole file into memory before setting the body.
    content << in.rdbuf();
    response.set_body(std::move(content).str(), content_type_for(file));
}

Handler StaticFolder::handler(std::string parameter) const {
    return
        [folder = *this, parameter = std::move(parameter)](Request& request, Response& response) {
            folder.serve(request.param(parameter), response);
        };
}

} // namespace qel::http
