// The reason phrase the report server puts on its status lines, and that its HTTP
// Archive entries repeat.
#pragma once

#include <string_view>

namespace morvane {

// The codes the server answers with have their own texts (413 is "Content Too Large" and
// 422 "Unprocessable Content", as RFC 9110 names them); any other known code has its usual
// phrase; an unknown one "OK" for 2xx and "Error" otherwise.
std::string_view StatusText(int status);

}  // namespace morvane
