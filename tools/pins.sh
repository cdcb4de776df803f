# The Debian source versions the Linux and the Windows builds share, sourced
# by tools/linux-deps.sh and tools/windows-deps.sh.
# shellcheck disable=SC2034
CURL_VERSION=7.88.1-10+deb12u15
