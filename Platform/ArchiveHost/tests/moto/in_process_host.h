// The archive host in the test's own process, over the data folder, plug-ins and registry that the
// fixture gives its kvhost children: for what no command line reaches.
#pragma once

#include <string>

#include "ArchiveHost.h"
#include "Win/Registry.h"

namespace hosttest {

inline ArchiveHostOptions InProcessHostOptions(const std::string& folder, const std::string& data) {
  kv::RegistrySetPath(folder + "/registry.db");
  ArchiveHostOptions options;
  options.dataDirectory = data;
  options.pluginDirectory = KVHOST_PLUGINS;
  return options;
}

}  // namespace hosttest
