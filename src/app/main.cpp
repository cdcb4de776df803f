#include "core/build_info.h"
#include "core/log.h"

int main() {
  velto::log::printf("velto-etl {} ({})", velto::build::Version, velto::build::BuildTime);
  return 0;
}
