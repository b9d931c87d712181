/*
 * Builds exception text by rethrowing the stored exception to reach its dynamic type and message,
 * then recursing into each nested exception with "caused by" between them.
 */
#include "common/util/exception_text.hpp"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace qel {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    // When demangling fails the mangled name is kept; the demangled buffer is released with
    // std::free by the unique_ptr.
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

void append_exception(std::string& text, const std::exception_ptr& error, int depth) {
    if (!text.empty()) {
        text += "\ncaused by ";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        text += demangle(typeid(exception).name()) + ": " + exception.what();
        // A chain nested more than 16 levels deep ends the text there instead of recursing
        // further.
        if (depth < 16) {
            try {
                std::rethrow_if_nested(exception);
            } catch (...) {
                append_exception(text, std::current_exception(), depth + 1);
            }
        }
    } catch (...) {
        // A thrown value that is not a std::exception has no message, so only its type name, taken
        // from the C++ ABI, is written.
        const std::type_info* type = abi::__cxa_current_exception_type();
        text += type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
}

} // namespace

std::string format_exception(const std::exception_ptr& error) {
    if (!error) {
        return "no exception";
    }
    std::string text;
    append_exception(text, error, 0);
    return text;
}

std::string format_current_exception() {
    return format_exception(std::current_exception());
}

} // namespace qel
