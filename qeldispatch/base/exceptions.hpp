// The tree of the failures that the program raises itself. HTTP-facing ones carry a status and a
// message, as a rule a braced caption key.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeldispatch {

class QelmoraException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A legacy import failed.
class ImporterException : public QelmoraException {
public:
    using QelmoraException::QelmoraException;
};

// A communication file lacks a required section.
class CommFileException : public QelmoraException {
public:
    using QelmoraException::QelmoraException;
};

// Answered over HTTP as {"error": message} with the status.
class ApiException : public QelmoraException {
public:
    explicit ApiException(const std::string& message, int status = 500)
        : QelmoraException(message), message_(message), status_(status) {}
    const std::string& message() const { return message_; }
    int status() const { return status_; }

private:
    std::string message_;
    int status_;
};

class UserInputError : public ApiException {
public:
    explicit UserInputError(const std::string& message, int status = 400)
        : ApiException(message, status) {}
};

class TableLocked : public UserInputError {
public:
    TableLocked(const std::string& username, const std::string& table)
        : UserInputError("User '" + username + "' can't write into table '" + table + "'") {}
};

class UnauthorizedUser : public ApiException {
public:
    explicit UnauthorizedUser(const std::string& message) : ApiException(message, 401) {}
};

class InsufficientPrivileges : public ApiException {
public:
    explicit InsufficientPrivileges(const std::string& message) : ApiException(message, 403) {}
};

class InstanceNotFound : public ApiException {
public:
    explicit InstanceNotFound(const std::string& message) : ApiException(message, 404) {}
};

class ServiceUnavailable : public ApiException {
public:
    explicit ServiceUnavailable(const std::string& message) : ApiException(message, 503) {}
};

// A printout template failed; the answer adds the lines of the cause's trace.
class TemplateError : public ApiException {
public:
    TemplateError(const std::string& message, std::exception_ptr cause,
                  std::vector<std::string> traceback)
        : ApiException(message, 500), cause_(std::move(cause)), traceback_(std::move(traceback)) {}
    const std::exception_ptr& cause() const { return cause_; }
    const std::vector<std::string>& traceback() const { return traceback_; }

private:
    std::exception_ptr cause_;
    std::vector<std::string> traceback_;
};

// A look-up of a record that the database does not hold, where the caller names only the table:
// answered 404 "{<Model>} {does not exist}".
class DoesNotExist : public QelmoraException {
public:
    explicit DoesNotExist(const std::string& model)
        : QelmoraException(model + " matching query does not exist."), model_(model) {}
    const std::string& model() const { return model_; }

private:
    std::string model_;
};

// Marks a failure that passes by itself (a database busy with another writer): a communication
// file that fails this way is tried again without counting towards being set aside as broken.
class Transient {
public:
    virtual ~Transient() = default;
};

class TransientError : public std::runtime_error, public Transient {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qeldispatch
