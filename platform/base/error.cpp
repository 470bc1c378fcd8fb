#include "platform/base/error.hpp"

#include <exception>

namespace base {

void panic(const std::string& message) { throw Panic(message); }

std::string current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace base
