#include "base/record/define.hpp"
#include "config/daemon.hpp"

namespace ow::config {

OW_RL_DEFINE(TlsConfig,
  record<TlsConfig>("TlsConfig",
    doc("Custom trust store for Ostrawind's outbound HTTPS traffic."),
    field<&TlsConfig::trust_store>("trust_store",
      doc("PEM file with one or more CA certificates trusted in addition to the operating system's trust. Relative "
          "paths resolve against the daemon's working directory."))))

OW_RL_DEFINE(DaemonConfig,
  record<DaemonConfig>("DaemonConfig",
    field<&DaemonConfig::tls>("tls")))

}  // namespace ow::config
