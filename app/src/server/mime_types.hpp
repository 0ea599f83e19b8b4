#pragma once

#include <string_view>

namespace tessaly::host_server {

// The Content-Type for a file name, from its extension (ignoring case):
// "application/octet-stream" when it has none or one the table does not know.
// A leading dot does not start an extension (".DS_Store" has none), nor does "..".
std::string_view mime_type_for_name(std::string_view file_name);

}  // namespace tessaly::host_server
