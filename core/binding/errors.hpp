// Turning C++ exceptions back into the host's exceptions.
#pragma once

namespace moravex::binding {

// Inside a catch (...) block: sets the Python error that the active C++
// exception stands for (a pending Python error is restored unchanged).
void restore_python_error();

}  // namespace moravex::binding
