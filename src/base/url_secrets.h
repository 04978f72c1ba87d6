// URLs as people may be shown them or the database may keep them: without
// the secrets they can carry. One rule for every URL the programs show, a
// database server's connection URI and a git remote's URL alike.
#pragma once

#include <string>
#include <string_view>

// Whether the user name goes too: a git remote's "https://TOKEN@host/x.git"
// carries its token as the user name, while a database server's user is a
// role name the reader needs to know.
enum class UrlUser { Keep, Drop };

// `url` without its password, whether it sits in the user information
// ("scheme://user:secret@host") or in a "password" query parameter, and with
// UrlUser::Drop without the user name as well. Text without "://" (a file
// path, git's scp-like "user@host:x.git") comes back as it is.
std::string UrlWithoutSecrets(std::string_view url, UrlUser user);

// Every URL in `text` (git's messages may repeat a URL as it was configured)
// as UrlWithoutSecrets leaves it; a URL there ends at white space or a quote.
std::string TextWithoutUrlSecrets(std::string_view text, UrlUser user);
