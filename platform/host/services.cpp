/*
 * Holds the process's one set of service slots, built on first use.
 */
#include "host/services.h"

namespace nimbrel::host {

Services& CurrentServices() {
  static Services services;
  return services;
}

}  // namespace nimbrel::host
