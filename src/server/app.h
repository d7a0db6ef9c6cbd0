// The varnhold-server program: options, configuration, data source, listener and signals.
//
// Thread-safety: Main runs once per process.
#pragma once

namespace varnhold::server {

int Main(int argc, char** argv);

}  // namespace varnhold::server
