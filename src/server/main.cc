// varnhold-server: answers Varnhold inventory and roster queries on a Unix socket from a
// directory of minion records.
//
//   varnhold-server -c server.toml [-s SOCKET] [-d DATA_DIR] [-l]
//   varnhold-server --check-config -c server.toml
//
// SIGINT and SIGTERM stop it cleanly (running answers finish within the stop time-out, the
// socket file is removed); SIGHUP re-reads the configuration and the data directory and empties
// the record cache.
#include "server/app.h"

int main(int argc, char** argv) { return varnhold::server::Main(argc, argv); }
