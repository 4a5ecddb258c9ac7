// The message that rejects a scan's promise.
#pragma once

#include <exception>
#include <string>

namespace proclist::addon {

// The exception's own message. An exception that is not a standard one (nullptr here), or whose
// message is empty, gets a fixed text instead: an empty error text would resolve the promise as
// if the scan had succeeded.
std::string scan_error_text(const std::exception* error);

}  // namespace proclist::addon
