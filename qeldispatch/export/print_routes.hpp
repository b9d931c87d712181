// The printout routes: /print/<print_type>/<id> and the period reports, each rendered from its
// template in "printouts/" of the template folder.
//
// Access: with the login module off the pages are open, as the browser and the print client
// expect. With it on, a page answers a logged-in browser (its session) or a link signed by this
// server (the print jobs carry one, print_link.hpp); anybody else gets 401 "Login required".
#pragma once

#include "common/http/app.hpp"

#include <exception>
#include <string>
#include <vector>

namespace qeldispatch::exporting {

// Adds the printout routes to the GUI application (whose session wrapper and error handler
// answer them).
void add_printout_routes(qel::http::App& app, const std::string& template_folder);

// Runs `route`; an HTTP error of the server layer passes unchanged, any other failure becomes a
// TemplateError "Template error" carrying it and the lines of its trace.
void rich_template_error(const std::function<void()>& route);

// The lines of the failure's trace (type and message of it and of each nested cause), each
// stripped of trailing white space.
std::vector<std::string> traceback_lines(const std::exception_ptr& failure);

} // namespace qeldispatch::exporting
