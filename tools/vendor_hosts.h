// The tracker hosts that the vendors' own documentation names for their
// tags, pixels and SDKs, data/vendor-hosts.txt, built into publish-list so
// that every list it makes carries them.
#pragma once

#include <string_view>

namespace tarvo {

std::string_view vendorHosts();

}  // namespace tarvo
