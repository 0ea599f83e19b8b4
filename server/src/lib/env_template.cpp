#include "env_template.hpp"

namespace tessaly {

// The file sets ICE_GATHERING_TIMEOUT_SECS=5 where the built-in default is 2,
// so a server run with a fresh file waits longer for ICE gathering.
const std::string_view DEFAULT_ENV_TEMPLATE = R"ENV(# WebRTC UDP Test Server Configuration
# All values have sensible defaults if not specified

# =============================================================================
# PLATFORM CONFIGURATION (CRITICAL)
# =============================================================================

# Platform mode: 'web' or 'self'
#   web  - Public web service with stricter limits
#          (no infinite tests, age-based cleanup)
#   self - Self-hosted with flexible limits
#          (infinite tests allowed, MTU testing)
# Default: self
PLATFORM_MODE=self

# =============================================================================
# SERVER CONFIGURATION (CRITICAL)
# =============================================================================

# HTTP port that the server binds to for the test page and its API
# Default: 8080
PORT=8080

# STUN server port (UDP), served on the same machine as the WebRTC server
# Default: 3478 (standard STUN port)
# The server acts as its own STUN server: no external STUN service needed.
STUN_PORT=3478

# STUN server URL used for ICE candidate gathering
# Default: auto (automatically detects this server's local IP - WORKS OFFLINE!)
# Options:
#   auto - Detect the local IP and build the URL from it (recommended for
#          home labs), e.g. stun:192.168.1.100:3478. Works offline: no
#          internet needed. Suits DHCP, as a restart picks up a new IP.
#   stun:your-server-ip:3478 - Explicit URL (recommended for production)
#   none - STUN disabled: LAN-only mode with host candidates only
# Examples:
# STUN_URL=auto                       # auto-detect (works offline)
# STUN_URL=stun:192.168.1.100:3478    # explicit LAN IP
# STUN_URL=stun:lab.example.com:3478  # domain name
# STUN_URL=none                       # disabled (LAN-only, direct)
STUN_URL=auto

# =============================================================================
# NETWORK CONFIGURATION (ADVANCED)
# =============================================================================

# NAT 1-to-1 Mapping (SDP Mangling)
# When the server runs behind a NAT (Docker, a cloud VM, a home router), set
# its public or external IP here. The server then puts this address in place
# of its internal IP in the ICE candidates it offers. This helps above all
# with Docker on desktop systems, where the container's IP is unreachable.
# Options:
#   1.2.3.4 - A specific IP address
#   auto    - Force detection, warn if it fails (needs internet: 8.8.8.8 check)
#   (empty) - The default: quiet detection; a failure is not an error
# Example: NAT_1TO1_IP=1.2.3.4
# Default: Empty
#NAT_1TO1_IP=

# =============================================================================
# CONNECTION LIMITS (CRITICAL - MUST CONFIGURE BASED ON SERVER CAPACITY)
# =============================================================================

# Maximum number of concurrent test connections in total, from all clients
# Sizing guide:
#   Small VPS (1-2 vCPU, 1-2GB RAM): 100-200
#   Medium server (4 vCPU, 8GB RAM): 500-1000
#   Large server (8+ vCPU, 16GB+ RAM): 1000-2000
# Default: 500
MAX_CONNECTIONS=500

# Maximum number of concurrent connections per client IP address
# Keeps a single client from monopolizing the server's resources.
# Recommended: 3-10 (public servers), 20-50 (internal networks, known clients)
# Default: 10
MAX_CONNECTIONS_PER_IP=10

# =============================================================================
# ICE PORT RANGE (UDP)
# =============================================================================

# Restricts the UDP ports used for ICE candidates (useful behind firewalls).
# Without a range, the system's ephemeral port range is used.
# Both values must be set to enable the restriction; one alone is ignored.
# Example:
#   ICE_PORT_MIN=40000
#   ICE_PORT_MAX=40010
# Default: Unlimited (OS-managed)
#ICE_PORT_MIN=
#ICE_PORT_MAX=

# =============================================================================
# TIMEOUT CONFIGURATION (NICE TO HAVE - TUNE BASED ON NETWORK CONDITIONS)
# =============================================================================

# ICE gathering timeout in seconds: how long to wait for candidates
# Raise it when clients sit on slow or complex networks (VPNs, crowded Wi-Fi).
# Default: 5
ICE_GATHERING_TIMEOUT_SECS=5

# Overall request timeout in seconds: the longest time that a whole
# offer/answer exchange may take; keep it above the ICE gathering timeout
# Default: 30
OVERALL_REQUEST_TIMEOUT_SECS=30

# Stale connection age in seconds: connections older than this are removed
# by the periodic cleanup task, which frees their resources
# Default: 120 (2 minutes)
STALE_CONNECTION_AGE_SECS=120

# =============================================================================
# CLEANUP CONFIGURATION (NICE TO HAVE - TUNE FOR MEMORY MANAGEMENT)
# =============================================================================

# Periodic cleanup interval in seconds: how often stale connections are
# looked for. A lower value finds sooner the zombie connections that page
# reloads leave behind.
# Default: 5
PERIODIC_CLEANUP_INTERVAL_SECS=5

# =============================================================================
# LOGGING
# =============================================================================

# Log level: trace, debug, info, warn, error
# Default: info
TESSALY_LOG=info
)ENV";

}  // namespace tessaly
