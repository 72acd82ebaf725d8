#include "tunnel/TunnelRoutes.h"

#include "tunnel/ProfileText.h"

namespace tessaron {

TunnelRoutes TunnelRoutes::ofProfile(std::string_view text) { return {allowedIpsItems(text), addressItems(text)}; }

} // namespace tessaron
