// Typed errors of the core. The Python bindings map each kind to the built-in
// exception of the same name; C++ callers catch them as std::exception.
#pragma once
#include <stdexcept>
#include <string>

namespace nyro {

enum class ErrorKind {
    Value, Key, Type, Runtime, NotImplemented, Index, Assertion, ZeroDivision, Overflow, OS
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& msg) : std::runtime_error(msg), kind_(kind) {}
    ~Error() override;  // defined in libnyro: one type_info for every module
    ErrorKind kind() const noexcept { return kind_; }
private:
    ErrorKind kind_;
};

#define NYRO_DEFINE_ERROR(Name, Kind)                                                  \
    class Name : public Error {                                                        \
    public:                                                                            \
        explicit Name(const std::string& msg) : Error(ErrorKind::Kind, msg) {}        \
    };

NYRO_DEFINE_ERROR(ValueError, Value)
NYRO_DEFINE_ERROR(KeyError, Key)
NYRO_DEFINE_ERROR(TypeError, Type)
NYRO_DEFINE_ERROR(RuntimeError, Runtime)
NYRO_DEFINE_ERROR(NotImplementedError, NotImplemented)
NYRO_DEFINE_ERROR(IndexError, Index)
NYRO_DEFINE_ERROR(AssertionError, Assertion)
NYRO_DEFINE_ERROR(ZeroDivisionError, ZeroDivision)
NYRO_DEFINE_ERROR(OverflowError, Overflow)
#undef NYRO_DEFINE_ERROR

// A failed system call on a named file: the bindings raise OSError(errno, strerror,
// filename), which Python turns into FileNotFoundError, PermissionError and so on.
class OSError : public Error {
public:
    OSError(int err, const std::string& filename);
    int error_number() const noexcept { return errno_; }
    const std::string& strerror_text() const noexcept { return strerror_; }
    const std::string& filename() const noexcept { return filename_; }
private:
    int errno_;
    std::string strerror_;
    std::string filename_;
};

}  // namespace nyro
