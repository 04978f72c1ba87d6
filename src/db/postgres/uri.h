// PostgreSQL connection URIs as people may be shown them: never with the
// password, whether it sits in the user part or in a "password" parameter.
#pragma once

#include <string>
#include <string_view>

namespace db {

std::string UriWithoutPassword(std::string_view uri);

}  // namespace db
