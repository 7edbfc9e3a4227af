// Error kinds of the library and the application.
//
// Every failure is an exception derived from `Error`. Each class knows its
// kind name (`kind()`), because the user sees failures as "Kind: text".
// Kinds that belong to two families (for example a BLE time-out that is also
// an invalid value) inherit both; `Error` is a virtual base so that a handler
// for `Error` catches every kind unambiguously.
//
// Thread safety: error objects are immutable after construction.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarnel_firmware_api {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The kind (class) name the user sees, e.g. "ValueError".
  virtual std::string_view kind() const noexcept { return "Exception"; }

 protected:
  // Only for intermediate kinds: the most derived class initialises the
  // virtual base with the message.
  Error() = default;
  // A class derived from one of our kinds that does not know about the
  // virtual base (std::throw_with_nested's wrapper) default-constructs it;
  // the kinds' copy and move constructors put the message back.
  void restore_message(const std::string& message) { message_ = message; }

 private:
  std::string message_;
};

#if defined(__GNUC__) && !defined(__clang__)
#define QFA_ERROR_COPY_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wextra\"")
#define QFA_ERROR_COPY_END _Pragma("GCC diagnostic pop")
#else
#define QFA_ERROR_COPY_BEGIN
#define QFA_ERROR_COPY_END
#endif

// Declares an error kind `Name` with the given base list. The most derived
// class initialises the virtual `Error` base with the message.
#define QFA_DECLARE_ERROR(Name, ...)                                            \
  class Name : __VA_ARGS__ {                                                    \
   public:                                                                      \
    explicit Name(std::string message) : ::quarnel_firmware_api::Error(std::move(message)) {} \
    /* The intermediate kinds' default constructors are meant here. */           \
    QFA_ERROR_COPY_BEGIN                                                          \
    Name(const Name& other) : ::quarnel_firmware_api::Error(other.message()) { restore_message(other.message()); } \
    QFA_ERROR_COPY_END                                                            \
    Name& operator=(const Name&) = default;                                     \
    std::string_view kind() const noexcept override { return #Name; }          \
                                                                                \
   protected:                                                                   \
    Name() = default;                                                           \
  }

// An invalid value: bad arguments, malformed packets, bad settings.
QFA_DECLARE_ERROR(ValueError, public virtual Error);
// A failure of the operating system or a device: ports, files, links.
QFA_DECLARE_ERROR(IOError, public virtual Error);
// Something looked up was not found.
QFA_DECLARE_ERROR(LookupError, public virtual Error);
// A failure that fits no other kind.
QFA_DECLARE_ERROR(RuntimeError, public virtual Error);
// An operation was cancelled before it ran or while it waited.
QFA_DECLARE_ERROR(CancelledError, public virtual Error);
// An operation that this object does not offer.
QFA_DECLARE_ERROR(NotImplementedError, public virtual Error);

// The kind name of any exception: our own kinds give their name, standard
// exceptions a fitting name, anything else "Exception".
std::string_view exception_kind(const std::exception& e) noexcept;

}  // namespace quarnel_firmware_api
