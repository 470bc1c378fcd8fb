#include "platform/shell/detail/core.hpp"

namespace shell::detail {
std::unique_ptr<Backend> make_gtk_backend(bool) { return nullptr; }
}
