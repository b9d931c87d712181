// Text of an exception for logs and trace files: its type and message, then every nested cause.
#pragma once

#include <exception>
#include <string>

namespace qel {

// Lines such as "std::runtime_error: disk full", one per nested exception, innermost last.
std::string format_exception(const std::exception_ptr& error);

// The same for the exception being handled (call only inside a catch block).
std::string format_current_exception();

} // namespace qel
