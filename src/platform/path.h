// Path arithmetic on texts, without touching the file system: the one
// "directory of", trailing-slash rule and "join" of the tool.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The path less its last element, trailing slashes ignored: "/private/etc"
// for "/private/etc/hosts" and for "/private/etc/hosts/", "/a" for "/a//b",
// "/" for "/hosts" and for "/", "." for "hosts".
std::string directoryOf(std::string_view path);

// `path` less any slashes at its end, "/" itself kept: "/a/b" for "/a/b//".
std::string_view withoutTrailingSlashes(std::string_view path);

// `dir`, one "/" unless `dir` already ends in one, and `name`.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tarvo
